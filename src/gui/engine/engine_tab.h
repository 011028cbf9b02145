#pragma once
// The Engine page: the user chooses which ComfyUI the Manager uses (the managed engine or one they
// run themselves), starts and stops the managed engine, checks that the active engine answers and
// reads its output. The engine belongs to the main window's launcher; the page drives it, hears
// every launcher event, writes the engine's readiness into the shared state record and tells the
// tray and the sidebar.
#include "manager/app/tasks.h"
#include "manager/engine/comfyui_paths.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace orvenmark::comfyui_launcher {
class ComfyUILauncher;
}
namespace orvenmark::service {
struct ServiceState;
}

namespace orvenmark::gui {

class ComfySourceCard;
class StatusLabel;

// What the page uses of the main window. The main window's constructor of the page fills it in;
// tests and benchmarks build the page from one directly.
struct EngineTabHost {
    service::ServiceState* state = nullptr;
    comfyui_launcher::ComfyUILauncher* launcher = nullptr;
    // Tells the tray and the sidebar whether the engine runs (each only when it exists).
    std::function<void(bool)> engine_running;
    // Refreshes the plugin release states before the page reads the configuration.
    std::function<void()> refresh_release_states;
    std::chrono::milliseconds startup_delay{1500};
};

class EngineTab : public QWidget, public tasks::AsyncCallbackOwner {
    Q_OBJECT

public:
    explicit EngineTab(EngineTabHost host, QWidget* parent = nullptr);
    ~EngineTab() override;

    // "http://127.0.0.1:<port>" of the selected source.
    std::string get_comfyui_url() const;
    // "orvenmark" (the managed engine) or "local" (an engine the user runs).
    const std::string& source() const { return source_; }
    int orvenmark_port() const { return orvenmark_port_; }
    int local_port() const { return local_port_; }

    // Starts, or restarts, the managed engine; for the external source only says how to check it.
    void start_comfy();
    void stop_comfy();
    void toggle_comfy();
    void check_connection();
    void silent_check();
    void set_comfy_source(const std::string& source);
    void set_local_port(int value);

    // The launcher's events, also called by the main window's engine checks.
    void on_started();
    void on_ready();
    void on_stopped();
    void on_error(const std::string& message);
    void on_output(const std::string& line);

    bool accept_async_callback() override { return true; }
    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

    // The page's widgets, for the main window and for tests.
    StatusLabel* conn_status() const { return conn_status_; }
    QPushButton* check_btn() const { return check_btn_; }
    QPushButton* toggle_btn() const { return toggle_btn_; }
    ComfySourceCard* orvenmark_card() const { return orvenmark_card_; }
    ComfySourceCard* local_card() const { return local_card_; }
    QCheckBox* autostart_chk() const { return autostart_chk_; }
    QSpinBox* local_port_spin() const { return local_port_spin_; }
    QPlainTextEdit* log_output() const { return log_output_; }

signals:
    // A probe of this page has been answered and handled (up or down).
    void probe_finished(bool up);

private:
    void build_layout();
    void update_source_cards();
    void refresh_engine_controls();
    void show_running_look();
    void show_stopped_look();
    void on_startup();
    void on_autostart_toggled(bool checked);
    void connect_launcher_signals();
    void save_engine_config();
    void append_log(const QString& text);
    void append_log(const std::string& text) { append_log(QString::fromStdString(text)); }
    void probe(bool adopt_and_restyle);
    void write_state(const std::function<void(service::ServiceState&)>& change);
    void tell_engine_running(bool running);

    EngineTabHost host_;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;
    int orvenmark_port_ = comfyui_paths::DEFAULT_MANAGED_PORT;
    int local_port_ = 8188;
    std::string source_ = "orvenmark";

    StatusLabel* conn_status_ = nullptr;
    QPushButton* check_btn_ = nullptr;
    QPushButton* toggle_btn_ = nullptr;
    ComfySourceCard* orvenmark_card_ = nullptr;
    ComfySourceCard* local_card_ = nullptr;
    QCheckBox* autostart_chk_ = nullptr;
    QSpinBox* local_port_spin_ = nullptr;
    QPlainTextEdit* log_output_ = nullptr;
    QPointer<QMessageBox> not_installed_box_;
};

}  // namespace orvenmark::gui
