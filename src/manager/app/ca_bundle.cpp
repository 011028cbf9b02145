/*
 * Points SSL_CERT_FILE at a certificate bundle shipped with the program, if the variable is free
 * and a bundle is found. The candidate paths are built by one function, searched by a second and
 * applied by a third. The variable belongs to the whole process, and setting it while another
 * thread reads the environment is a data race on POSIX systems, so this belongs early in startup.
 */
#include "manager/app/ca_bundle.h"

#include "support/log.h"

#include <QString>

#include <cstdlib>
#include <system_error>

namespace orvenmark::ca_bundle {

namespace fs = std::filesystem;

std::vector<fs::path> shipped_ca_bundle_candidates(const fs::path& executable_dir,
                                                   const fs::path& packaged_data_dir) {
    std::vector<fs::path> out;
    // An empty folder is skipped, since joining it would leave a bare file name that is looked up
    // in the current folder.
    if (!executable_dir.empty()) out.push_back(executable_dir / CA_BUNDLE_FILE_NAME);
    if (!packaged_data_dir.empty()) out.push_back(packaged_data_dir / CA_BUNDLE_FILE_NAME);
    return out;
}

std::optional<fs::path> find_shipped_ca_bundle(const std::vector<fs::path>& candidates) {
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        // An error while checking counts as not found, and the next candidate is tried.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

CaBundleOutcome apply_shipped_ca_bundle(const std::vector<fs::path>& candidates) {
    // A variable that is set but empty also counts as set and is left alone.
    if (std::getenv("SSL_CERT_FILE") != nullptr) {
        qCDebug(lcOrvenmark) << "SSL_CERT_FILE is already set; leaving it as it is";
        return CaBundleOutcome::AlreadySet;
    }
    std::optional<fs::path> bundle = find_shipped_ca_bundle(candidates);
    if (!bundle) {
        qCInfo(lcOrvenmark) << "No CA bundle ships beside the Manager; HTTPS uses the system's certificates";
        return CaBundleOutcome::NoneShipped;
    }
#ifdef _WIN32
    ::_wputenv_s(L"SSL_CERT_FILE", bundle->wstring().c_str());
#else
    ::setenv("SSL_CERT_FILE", bundle->c_str(), 1);
#endif
    qCInfo(lcOrvenmark).noquote() << "SSL_CERT_FILE set to the shipped CA bundle"
                                  << QString::fromStdString(bundle->string());
    return CaBundleOutcome::PointedAtShipped;
}

}  // namespace orvenmark::ca_bundle
