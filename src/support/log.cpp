#include "support/log.h"

Q_LOGGING_CATEGORY(lcOrvenmark, "orvenmark")
Q_LOGGING_CATEGORY(lcGui, "orvenmark.manager.gui")
Q_LOGGING_CATEGORY(lcInstaller, "orvenmark.installer")
Q_LOGGING_CATEGORY(lcUpdater, "orvenmark.updater")
Q_LOGGING_CATEGORY(lcNotifications, "orvenmark.notifications")
Q_LOGGING_CATEGORY(lcConfig, "orvenmark.config")
Q_LOGGING_CATEGORY(lcService, "orvenmark.service")
