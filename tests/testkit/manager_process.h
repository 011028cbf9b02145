#pragma once
// The real orvenmark-manager binary as a child of a test: offscreen, with the caller's HOME and
// none of the variables that would point it at another bridge folder or a restart hand-off.
#include <QMap>
#include <QProcess>
#include <QString>

#include <memory>

namespace orvenmark::testkit {

std::unique_ptr<QProcess> start_manager(const QMap<QString, QString>& extra_env = {});

}  // namespace orvenmark::testkit
