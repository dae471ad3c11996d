// The cut of the connection string out of a property string: the text after
// the first "{" of what stands before the first "}". The tools window's load
// (FrmUnPost::ParseSessionInfo) and gltool-cli both take it from
// Application::CutConnectionString; the window's load and the function are
// driven with the same input and must agree. Expected: failure 5 when there is
// no "}". Checked: the result holds no "}", follows that rule exactly, and the
// window's load leaves the property string as it was.
//
// The window needs an application object: the offscreen platform, made once.

#include "app/FrmUnPost.h"
#include "fuzz/fuzzinput.h"
#include "host/failure.h"
#include "login/Application.h"

#include <QApplication>

#include <cstdlib>
#include <optional>

using Application::FrmUnPost;

namespace {

FrmUnPost* window = nullptr;

struct Cut {
    std::optional<QString> text;  // nothing: it raised
    int32_t number = 0;
};

Cut byWindow(const QString& props) {
    Application::g_strPropsString() = props;
    Application::g_strConnString().clear();
    Cut c;
    try {
        window->ParseSessionInfo();
        c.text = Application::g_strConnString();
    } catch (const host::Error& e) {
        c.number = e.number();
    }
    if (Application::g_strPropsString() != props)
        fuzzinput::fault("the window's cut changed the property string", props);
    return c;
}

Cut byCli(const QString& props) {
    Cut c;
    try {
        c.text = Application::CutConnectionString(props);
    } catch (const host::Error& e) {
        c.number = e.number();
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "fuzz_propscut";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    window = new FrmUnPost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString props = fuzzinput::text(data, size);
    // An empty property string makes the window log in by itself: not a cut.
    if (props.isEmpty()) return 0;

    const Cut w = byWindow(props);
    const Cut c = byCli(props);
    const bool hasClose = props.contains(QLatin1Char('}'));
    for (const Cut* cut : {&w, &c}) {
        if (!cut->text) {
            if (hasClose) fuzzinput::fault("a property string with '}' was refused", props);
            if (cut->number != host::fail::InvalidCall) fuzzinput::fault("no '}' raised other than 5", props);
            continue;
        }
        if (!hasClose) fuzzinput::fault("a property string without '}' was cut", props);
        if (cut->text->contains(QLatin1Char('}'))) fuzzinput::fault("the connection string holds a '}'", props);
        // The contract: after the first '{' of what stands before the first '}'.
        const QString before = props.left(props.indexOf(QLatin1Char('}')));
        if (*cut->text != before.mid(before.indexOf(QLatin1Char('{')) + 1))
            fuzzinput::fault("the cut is not the text after the first '{' before the first '}'", props);
    }
    if (w.text != c.text || w.number != c.number) fuzzinput::fault("the window and gltool-cli cut differently", props);
    return 0;
}
