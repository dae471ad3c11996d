// gltool-cli: the administrator's ledger tool without a display.
//
// This program is a small entry that loads the tool proper (Qt and every
// command, libgltool-cli.so in the private library folder) and hands it the
// command line. Loading Qt's libraries takes longer than the whole status of
// a small company, so `--company FILE status` is answered here first, with
// SQLite alone, whenever the file needs nothing more than plain reading.

#include "cli/quickstatus.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#ifndef GLTOOL_CLI_LIBRARY
#error "GLTOOL_CLI_LIBRARY: the tool's library, relative to this program's folder"
#endif

namespace {

// The folder of this program's file, links resolved.
std::string programFolder() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    const std::string self(buf, size_t(n));
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

int runTool(int argc, char** argv) {
    const std::string folder = programFolder();
    const std::string library = (folder.empty() ? std::string(".") : folder) + "/" GLTOOL_CLI_LIBRARY;
    void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "gltool-cli: cannot load the tool's library %s: %s\n", library.c_str(), ::dlerror());
        return 1;
    }
    using Main = int (*)(int, char**);
    const auto toolMain = reinterpret_cast<Main>(::dlsym(handle, "gltool_cli_main"));
    if (!toolMain) {
        std::fprintf(stderr, "gltool-cli: %s is not the tool's library: %s\n", library.c_str(), ::dlerror());
        return 1;
    }
    return toolMain(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = cli::quick::status(argc, argv)) return *answered;
    return runTool(argc, argv);
}
