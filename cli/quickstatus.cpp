#include "cli/quickstatus.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// What the full program does for `--company FILE status`, and where this one
// stops and leaves the answer to it:
//   - the file must exist and be a regular file, its absolute path free of
//     '{', '}' and ';' (which a connection string cannot carry);
//   - it is opened for reading and writing, never created, as the full
//     program opens it; SQLite reports a lock at once here (no wait);
//   - the company must have an administrator whose id and name are plain;
//   - the ledger's current year and period must be plain digits, the switch
//     "0" or "1" (the full program also reads " 2026", "True" or 7, and
//     reports the failure of a value it cannot read);
//   - the company's name, the file's name up to its last '.', must be UTF-8
//     that JSON carries as it is.
// Every count is read in one read transaction. Anything else, and any
// failure of SQLite, goes to the full program, which reads again from the
// start: nothing has been written by then.

namespace cli::quick {

namespace {

struct Request {
    std::string path;
    bool json = false;
};

std::optional<Request> request(int argc, char** argv) {
    if (argc != 4 && argc != 6) return std::nullopt;
    const std::string_view company(argv[1]), path(argv[2]), command(argv[3]);
    if (company != "--company" || command != "status" || path.empty() || path.front() == '-') return std::nullopt;
    Request r;
    r.path = std::string(path);
    if (argc == 6) {
        const std::string_view option(argv[4]), format(argv[5]);
        if (option != "--format" || (format != "json" && format != "text")) return std::nullopt;
        r.json = format == "json";
    }
    return r;
}

// The name the company takes: the file's name without its path and without
// what follows its last '.'.
std::string companyName(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

// Whether `s` is well-formed UTF-8 that a JSON string holds unescaped: no
// control character, quote or backslash, no surrogate, no overlong form.
bool plainText(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
            ++i;
            continue;
        }
        const size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
        uint32_t cp = c & (0x7f >> n);
        for (size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff) return false;
        i += n;
    }
    return true;
}

// The absolute form of `path` as the full program checks it.
std::string absolutePath(const std::string& path) {
    if (path.front() == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return std::string();
    return std::string(cwd) + "/" + path;
}

// One prepared statement, finalized on every way out.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // SQLITE_ROW, SQLITE_DONE, or a failure (then also for a failed prepare).
    int step() { return ok_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_ = nullptr;
    bool ok_ = false;
};

class Database {
public:
    explicit Database(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A whole number of at most nine digits, as the ledger keeps its year and
// period.
std::optional<int32_t> plainNumber(sqlite3_stmt* s, int column) {
    const int type = sqlite3_column_type(s, column);
    if (type != SQLITE_INTEGER && type != SQLITE_TEXT) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    const std::string_view digits = text ? std::string_view(text) : std::string_view();
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    int32_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::optional<int32_t> profileNumber(sqlite3* db, const char* key) {
    Statement q(db, "SELECT FValue FROM t_SystemProfile WHERE FCategory = 'GL' AND FKey = ?");
    if (sqlite3_bind_text(q.get(), 1, key, -1, SQLITE_STATIC) != SQLITE_OK || q.step() != SQLITE_ROW)
        return std::nullopt;
    return plainNumber(q.get(), 0);
}

// Whether the company has an administrator, every one with a plain id and name.
bool hasAdministrator(sqlite3* db) {
    Statement q(db, "SELECT FUserID, FName FROM t_User WHERE FAdministrator=1 ORDER BY FUserID");
    bool any = false;
    int rc = SQLITE_ROW;
    while ((rc = q.step()) == SQLITE_ROW) {
        if (sqlite3_column_type(q.get(), 0) != SQLITE_INTEGER || sqlite3_column_type(q.get(), 1) != SQLITE_TEXT)
            return false;
        const sqlite3_int64 id = sqlite3_column_int64(q.get(), 0);
        if (id < INT32_MIN || id > INT32_MAX) return false;
        any = true;
    }
    return rc == SQLITE_DONE && any;
}

// The de-posting switch: absent is off, "0" off, "1" on (the column keeps
// text; other spellings are the full program's to read).
std::optional<bool> switchState(sqlite3* db) {
    Statement q(db, "SELECT FValue FROM t_SystemProfile WHERE FKey='StartNewAcctStd'");
    const int rc = q.step();
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW || sqlite3_column_type(q.get(), 0) != SQLITE_TEXT) return std::nullopt;
    const std::string_view v(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0)));
    if (v == "0") return false;
    if (v == "1") return true;
    return std::nullopt;
}

struct State {
    int32_t year = 0, period = 0;
    bool enabled = false;
    sqlite3_int64 posted = 0, adjusting = 0, log = 0;
};

std::optional<State> read(sqlite3* db) {
    Statement begin(db, "BEGIN");
    if (begin.step() != SQLITE_DONE) return std::nullopt;
    State st;
    const auto year = profileNumber(db, "CurrentYear");
    const auto period = profileNumber(db, "CurrentPeriod");
    const auto enabled = switchState(db);
    if (!hasAdministrator(db) || !year || !period || !enabled) return std::nullopt;
    st.year = *year;
    st.period = *period;
    st.enabled = *enabled;
    // The vouchers a run of either period would take, and the log's rows.
    const std::string y = std::to_string(st.year);
    const std::string sql =
        "SELECT (SELECT COUNT(*) FROM t_Voucher v WHERE v.FPosted = 1 AND v.FYear = " + y +
        " AND v.FPeriod = " + std::to_string(st.period) +
        " AND v.FAdjust = 0), (SELECT COUNT(*) FROM t_Voucher v WHERE v.FPosted = 1 AND v.FYear = " + y +
        " AND v.FAdjust = 1), (SELECT COUNT(*) FROM t_log)";
    Statement counts(db, sql.c_str());
    if (counts.step() != SQLITE_ROW) return std::nullopt;
    st.posted = sqlite3_column_int64(counts.get(), 0);
    st.adjusting = sqlite3_column_int64(counts.get(), 1);
    st.log = sqlite3_column_int64(counts.get(), 2);
    return st;
}

std::string text(const std::string& company, const State& st) {
    const char* word = st.enabled ? "enabled" : "disabled";
    return "company: " + company + "\nyear: " + std::to_string(st.year) + "\nperiod: " + std::to_string(st.period) +
           "\nswitch: " + word + "\nposted: " + std::to_string(st.posted) +
           "\nposted-adjusting: " + std::to_string(st.adjusting) + "\nlog-entries: " + std::to_string(st.log) + "\n";
}

// The full program's document: its keys in order, numbers as numbers.
std::string json(const std::string& company, const State& st) {
    const char* word = st.enabled ? "enabled" : "disabled";
    return "{\"company\":\"" + company + "\",\"logEntries\":" + std::to_string(st.log) +
           ",\"period\":" + std::to_string(st.period) + ",\"posted\":" + std::to_string(st.posted) +
           ",\"postedAdjusting\":" + std::to_string(st.adjusting) + ",\"switch\":\"" + word +
           "\",\"year\":" + std::to_string(st.year) + "}\n";
}

extern "C" void interrupted(int sig) {
    static const char kInt[] = "gltool-cli: interrupted by SIGINT: nothing was changed\n";
    static const char kTerm[] = "gltool-cli: interrupted by SIGTERM: nothing was changed\n";
    const ssize_t n =
        sig == SIGINT ? ::write(STDERR_FILENO, kInt, sizeof kInt - 1) : ::write(STDERR_FILENO, kTerm, sizeof kTerm - 1);
    (void)n;
    ::_exit(128 + sig);
}

// SIGINT and SIGTERM end the status with the full program's words; when the
// full program takes over, they are as they were.
class Signals {
public:
    Signals() {
        struct sigaction sa {};
        sa.sa_handler = interrupted;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &int_);
        ::sigaction(SIGTERM, &sa, &term_);
    }
    ~Signals() {
        ::sigaction(SIGINT, &int_, nullptr);
        ::sigaction(SIGTERM, &term_, nullptr);
    }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

private:
    struct sigaction int_ {
    }, term_{};
};

// Writes all of `out` to standard output; a failure is told as the full
// program tells it, by the number of its kind.
int emit(const std::string& out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? errno : EIO;
        const int number = (error == ENOSPC || error == EDQUOT || error == EFBIG) ? 61 : error == EIO ? 57 : 75;
        std::setlocale(LC_ALL, "");  // the reason in the user's language, as the full program gives it
        const std::string line =
            "error " + std::to_string(number) + ": the output could not be written: " + std::strerror(error) + "\n";
        const ssize_t m = ::write(STDERR_FILENO, line.data(), line.size());
        (void)m;
        return 1;
    }
    return 0;
}

}  // namespace

std::optional<int> status(int argc, char** argv) {
    const auto r = request(argc, argv);
    if (!r) return std::nullopt;
    struct stat st {};
    if (::stat(r->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const std::string absolute = absolutePath(r->path);
    if (absolute.empty() || absolute.find_first_of("{};") != std::string::npos) return std::nullopt;
    const std::string company = companyName(r->path);
    if (company.empty() || !plainText(company)) return std::nullopt;

    const Signals signals;
    std::optional<State> state;
    {
        const Database db(r->path);
        if (!db.get()) return std::nullopt;
        state = read(db.get());
    }
    if (!state) return std::nullopt;
    return emit(r->json ? json(company, *state) : text(company, *state));
}

}  // namespace cli::quick
