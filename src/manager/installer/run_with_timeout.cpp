#include "manager/installer/run_with_timeout.h"

#include <cstdio>

namespace orvenmark::installer {

std::string probe_timeout_text(const std::string& label, double timeout_s) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.1f", timeout_s);
    return label + " timed out after " + limit + "s";
}

}  // namespace orvenmark::installer
