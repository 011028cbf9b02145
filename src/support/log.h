#pragma once
// The application's log categories, named after the loggers the diagnostics refer to.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcOrvenmark)      // "orvenmark"
Q_DECLARE_LOGGING_CATEGORY(lcGui)            // "orvenmark.manager.gui"
Q_DECLARE_LOGGING_CATEGORY(lcInstaller)      // "orvenmark.installer"
Q_DECLARE_LOGGING_CATEGORY(lcUpdater)        // "orvenmark.updater"
Q_DECLARE_LOGGING_CATEGORY(lcNotifications)  // "orvenmark.notifications"
Q_DECLARE_LOGGING_CATEGORY(lcConfig)         // "orvenmark.config"
Q_DECLARE_LOGGING_CATEGORY(lcService)        // "orvenmark.service"
