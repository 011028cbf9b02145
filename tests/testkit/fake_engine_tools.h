#pragma once
// Fake git, python3, pip and nvidia-smi that behave like the real ones as far as the engine
// installer looks: the clone lays down main.py, requirements.txt and a placeholder in models/, the
// venv gets .venv/bin/python and .venv/bin/pip, which hand over to the fakes venv-python and pip.
#include "testkit/fake_tools.h"

#include <string>

namespace orvenmark::testkit {

struct FakeEngineTools {
    FakeTools tools;

    FakeEngineTools();
    // Empty texts: clone and pull succeed; else they print the text and fail.
    void git(const std::string& clone_fail_output = {}, const std::string& pull_fail_output = {});
    void python(const std::string& name, const std::string& version_line);
    // body_for_torch / body_for_requirements: sh run for that pip call; empty: succeed.
    void pip(const std::string& body_for_torch = {}, const std::string& body_for_requirements = {});
    void gpu(const std::string& output, int exit_code = 0);
};

}  // namespace orvenmark::testkit
