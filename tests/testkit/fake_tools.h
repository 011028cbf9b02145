#pragma once
// Fake command-line tools (git, python3, pip, nvidia-smi, lsof, ...): executable scripts in a
// temporary bin folder that is put first on PATH for the object's lifetime. Every run of a fake
// is logged with its arguments and working folder, so a test can read back how it was called.
//
// PATH is process-wide: create the object before starting threads that look programs up.
#include <QTemporaryDir>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::testkit {

struct FakeCall {
    std::vector<std::string> args;  // the arguments, without the program name
    std::string cwd;                // the folder it ran in, links resolved
    std::string line() const;       // the arguments joined by single blanks, for short comparisons
};

class FakeTools {
public:
    enum class PathMode {
        prepend,  // the bin folder, then the PATH we had: real tools stay reachable
        only,     // the bin folder alone: anything not faked (or linked with link_real) is missing
    };
    enum class Interpreter { sh, python3 };

    explicit FakeTools(PathMode mode = PathMode::prepend);
    ~FakeTools();  // puts PATH back as it was
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // Writes the fake `name` (replacing one of that name). The body runs after the call is logged,
    // with the arguments as given: "$@" in sh, sys.argv in python3. A python3 fake runs under the real
    // interpreter found at construction, so faking python3 itself does not recurse.
    std::filesystem::path add(const std::string& name, const std::string& body,
                              Interpreter interpreter = Interpreter::sh);
    // A fake that prints `output` exactly (end it with "\n" yourself) and exits with `exit_code`.
    std::filesystem::path add_output(const std::string& name, const std::string& output, int exit_code = 0);
    // Makes a real program reachable under its own name, for PathMode::only.
    std::filesystem::path link_real(const std::string& name);
    void remove(const std::string& name);

    // The runs of `name` so far, oldest first.
    std::vector<FakeCall> calls(const std::string& name) const;
    std::vector<std::string> call_lines(const std::string& name) const;
    void clear_calls(const std::string& name) const;

    std::filesystem::path bin_dir() const { return bin_; }
    std::string path_env() const { return path_; }  // PATH while this object lives

    // Quotes a text for sh, for building bodies from test data.
    static std::string sh_quote(const std::string& text);

private:
    std::filesystem::path log_path(const std::string& name) const;
    std::filesystem::path write_script(const std::string& name, const std::string& text);

    QTemporaryDir dir_;
    std::filesystem::path bin_;
    std::filesystem::path logs_;
    std::string path_;
    std::optional<std::string> old_path_;
    std::optional<std::filesystem::path> real_python_;
};

}  // namespace orvenmark::testkit
