/*
 * What nas-host shows while a clone or a reservation runs: a bar redrawn in
 * place on a terminal, plain lines otherwise, or one JSON object per report.
 */
#ifndef NAS_HOST_PROGRESS_VIEW_H
#define NAS_HOST_PROGRESS_VIEW_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace nas_host {

enum class ViewMode {
    kBar,    // a terminal: one line redrawn in place, also between reports
    kLines,  // a pipe or file: one line per report and one at the end
    kJson,   // one JSON object per report; the caller prints the result
    kQuiet,  // nothing (--quiet)
};

// kJson when asked for, else kQuiet when asked for, else kBar when forced
// or when `bar_out` is a terminal, else kLines.
ViewMode ChooseViewMode(FILE *bar_out, bool json, bool quiet = false, bool force_bar = false);

// The columns of the terminal under `out` (TIOCGWINSZ, read at each draw so
// that a resized window is followed); 80 for what is no terminal.
size_t Columns(FILE *out);

// `line` cut to fit `columns` with the last column left free.
std::string FitLine(const std::string &line, size_t columns);

// The line shown while a primitive has waited `seconds` for `appliance`
// without an answer or a report: whom, how long, and the plugin's bounds.
std::string WaitLine(const std::string &appliance, double seconds);

// "512 B", "1.50 KiB", "4.00 GiB".
std::string HumanBytes(uint64_t n);

class ProgressView {
  public:
    // `what` names the primitive in the display ("clone", "reserve").
    ProgressView(ViewMode mode, FILE *out, std::string what);
    ~ProgressView();
    ProgressView(const ProgressView &) = delete;
    ProgressView &operator=(const ProgressView &) = delete;

    // While nothing has come for a while, say so naming `appliance`: on a
    // terminal a line redrawn after 2 s, in plain lines one line after 10
    // s. `wait_only`: no bar or lines of progress (a primitive without
    // reports). Before Start.
    void ShowWaits(const std::string &appliance, bool wait_only);
    // Starts the clock and the display; `total` 0 means unknown (no percent).
    void Start(uint64_t total);
    // A clone report: `delta` more bytes copied.
    void Add(uint64_t delta);
    // A reservation report: the file's size.
    void Set(uint64_t bytes);
    // Ends the display. On success the bar is completed to the total: the
    // last bytes of a copy, up to one reporting step, are never reported.
    void Finish(bool ok);

    uint64_t bytes() const;
    uint64_t reports() const;
    double seconds() const;

  private:
    // One report: the bytes now shown and the clone delta (0 for a reservation).
    void ReportLocked(uint64_t bytes, uint64_t delta);
    void DrawLocked(bool final_line);
    std::string LineLocked() const;
    double SecondsLocked() const;
    void Tick();

    const ViewMode mode_;
    FILE *const out_;
    const std::string what_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::chrono::steady_clock::time_point start_;
    uint64_t total_ = 0;
    uint64_t bytes_ = 0;
    uint64_t reports_ = 0;
    uint64_t drawn_ = 0;  // bytes_ as last shown
    uint64_t delta_ = 0;  // the last clone report's progressBytes
    bool running_ = false;
    bool stop_ = false;
    double finished_at_ = -1;
    double reported_at_ = 0;  // seconds from the start to the last report
    std::string appliance_;   // ShowWaits: whom a wait is for; empty: no waits shown
    bool wait_only_ = false;
    bool wait_drawn_ = false;  // the bar's line shows a wait, or the wait line was printed
    bool failed_ = false;      // finished without success: never shown as complete
    size_t text_room_ = 0;     // the widest text the bar's line has held
    std::thread ticker_;
};

}  // namespace nas_host

#endif  // NAS_HOST_PROGRESS_VIEW_H
