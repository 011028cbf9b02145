#include "testkit/fake_engine_tools.h"

namespace orvenmark::testkit {

FakeEngineTools::FakeEngineTools() {
    git();
    python("python3", "Python 3.11.2");
    pip();
    tools.add("venv-python", R"SH(if [ "$1" = "-c" ]; then echo "PyTorch 2.5.1"; exit 0; fi; exit 2)SH");
    gpu("8.6\n");
}

void FakeEngineTools::git(const std::string& clone_fail_output, const std::string& pull_fail_output) {
    std::string body = R"SH(
case "$1" in
--version) echo "git version 2.39.2"; exit 0;;
pull)
)SH";
    body += pull_fail_output.empty()
                ? "  echo 'Already up to date.'; exit 0;;\n"
                : "  printf '%s\\n' " + FakeTools::sh_quote(pull_fail_output) + "; exit 1;;\n";
    body += "clone)\n";
    if (!clone_fail_output.empty()) {
        body += "  printf '%s\\n' " + FakeTools::sh_quote(clone_fail_output) + "; exit 128;;\n";
    } else {
        body += R"SH(  for a in "$@"; do dest="$a"; done
  echo "Cloning into '$dest'..."
  mkdir -p "$dest/models/checkpoints" "$dest/custom_nodes" "$dest/comfy" || exit 1
  echo "print('engine')" > "$dest/main.py"
  echo "# node table" > "$dest/nodes.py"
  echo "aiohttp" > "$dest/requirements.txt"
  echo "fresh" > "$dest/models/checkpoints/put_checkpoints_here"
  exit 0;;
)SH";
    }
    body += "esac\nexit 1\n";
    tools.add("git", body);
}

void FakeEngineTools::python(const std::string& name, const std::string& version_line) {
    tools.add(name, R"SH(
for a in "$@"; do [ "$a" = "--version" ] && { echo )SH" +
                        FakeTools::sh_quote(version_line) + R"SH(; exit 0; }; done
if [ "$1" = "-m" ] && [ "$2" = "venv" ]; then
  mkdir -p "$3/bin" || exit 1
  printf '#!/bin/sh\nexec venv-python "$@"\n' > "$3/bin/python"
  printf '#!/bin/sh\nexec pip "$@"\n' > "$3/bin/pip"
  chmod +x "$3/bin/python" "$3/bin/pip"
  exit 0
fi
exit 2
)SH");
}

void FakeEngineTools::pip(const std::string& body_for_torch, const std::string& body_for_requirements) {
    tools.add("pip", "if [ \"$2\" = \"-r\" ]; then\n" +
                         (body_for_requirements.empty() ? "echo 'Successfully installed aiohttp'"
                                                        : body_for_requirements) +
                         "\nelse\n" +
                         (body_for_torch.empty() ? "echo 'Successfully installed torch'" : body_for_torch) +
                         "\nfi\n");
}

void FakeEngineTools::gpu(const std::string& output, int exit_code) {
    tools.add_output("nvidia-smi", output, exit_code);
}

}  // namespace orvenmark::testkit
