/*
 * The progress display: the bar, the plain lines and the JSON reports, and
 * the ticker that keeps the bar's clock moving between reports.
 */
#include "progress_view.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "json.h"
#include "nps_cmds.h"
#include "output.h"

namespace nas_host {

namespace {

// The bar's width at most and at least (narrower, the bar is left out).
constexpr size_t kBarWidth = 30, kBarMinWidth = 10;
// The width of what is not a terminal (--progress into a pipe or file).
constexpr size_t kDefaultColumns = 80;
// The bar's clock is redrawn this often between reports; reports come at
// most once a second, so this is the whole output rate.
constexpr auto kTick = std::chrono::milliseconds(250);
// A wait is shown past these: redrawn on a terminal, once in plain lines.
constexpr double kWaitShownOnTerminal = 2, kWaitShownInLines = 10;

}  // namespace

ViewMode ChooseViewMode(FILE *bar_out, bool json, bool quiet, bool force_bar)
{
    if (json)
        return ViewMode::kJson;
    if (quiet)
        return ViewMode::kQuiet;
    return force_bar || isatty(OutputFd(bar_out)) ? ViewMode::kBar : ViewMode::kLines;
}

size_t Columns(FILE *out)
{
    struct winsize ws;
    if (ioctl(OutputFd(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return kDefaultColumns;
}

std::string FitLine(const std::string &line, size_t columns)
{
    // The last column is left free: a terminal that wraps there would
    // move the redraw to a new line.
    size_t room = columns > 1 ? columns - 1 : 1;
    return line.size() <= room ? line : line.substr(0, room);
}

std::string HumanBytes(uint64_t n)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (n < 1024)
        return std::to_string(n) + " B";
    double v = static_cast<double>(n);
    int u = -1;
    while (v >= 1024 && u < 5) {
        v /= 1024;
        u++;
    }
    // Rounded down, so that what is not all there never reads as all.
    char text[32];
    snprintf(text, sizeof text, "%.2f %s", std::floor(v * 100) / 100, units[u]);
    return text;
}

std::string WaitLine(const std::string &appliance, double seconds)
{
    // The plugin's own bounds: its fixed call time-out, its pauses after
    // NFS4ERR_DELAY (5, 10, 15, 20 s), and the stall bound of a background copy.
    // Short, so that the redrawn line fits an 80-column terminal.
    char text[160];
    snprintf(text, sizeof text,
             "waiting %.0f s for %s (120 s a call; DELAY pauses 5-20 s; stall %d s)", seconds,
             appliance.c_str(), NPS_COPY_STALL_SEC);
    return text;
}

ProgressView::ProgressView(ViewMode mode, FILE *out, std::string what)
    : mode_(mode), out_(out), what_(std::move(what))
{
}

ProgressView::~ProgressView()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
}

void ProgressView::ShowWaits(const std::string &appliance, bool wait_only)
{
    std::lock_guard<std::mutex> lock(mu_);
    appliance_ = appliance;
    wait_only_ = wait_only;
}

void ProgressView::Start(uint64_t total)
{
    std::lock_guard<std::mutex> lock(mu_);
    start_ = std::chrono::steady_clock::now();
    total_ = total;
    running_ = true;
    if (mode_ == ViewMode::kBar && !wait_only_)
        DrawLocked(false);
    if (mode_ == ViewMode::kBar || (mode_ == ViewMode::kLines && !appliance_.empty()))
        ticker_ = std::thread(&ProgressView::Tick, this);
}

void ProgressView::Tick()
{
    // Ctrl-C, SIGTERM and SIGHUP belong to the thread that runs the plugin.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_ && running_) {
        cv_.wait_for(lock, kTick);
        if (stop_ || !running_)
            break;
        double idle = SecondsLocked() - reported_at_;
        if (mode_ == ViewMode::kBar && (!wait_only_ || idle > kWaitShownOnTerminal)) {
            DrawLocked(false);
        } else if (mode_ == ViewMode::kLines && !wait_drawn_ && idle > kWaitShownInLines) {
            wait_drawn_ = true;
            fprintf(out_, "%s\n", WaitLine(appliance_, idle).c_str());
            fflush(out_);
        }
    }
}

void ProgressView::Add(uint64_t delta)
{
    std::lock_guard<std::mutex> lock(mu_);
    ReportLocked(bytes_ + delta, delta);
}

void ProgressView::Set(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mu_);
    ReportLocked(bytes, 0);
}

void ProgressView::ReportLocked(uint64_t bytes, uint64_t delta)
{
    bytes_ = bytes;
    delta_ = delta;
    reports_++;
    reported_at_ = SecondsLocked();
    DrawLocked(false);
}

void ProgressView::Finish(bool ok)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!running_)
            return;
        finished_at_ = SecondsLocked();
        running_ = false;
        failed_ = !ok;
        if (ok && bytes_ < total_) {
            bytes_ = total_;
            reported_at_ = finished_at_;
        }
        // A line is a report; the bar is always closed with its last state,
        // and a wait shown alone is taken away.
        if (mode_ == ViewMode::kBar && wait_only_) {
            if (wait_drawn_)
                fprintf(out_, "\r\033[K");
            fflush(out_);
        } else if (mode_ == ViewMode::kBar ||
                   (mode_ == ViewMode::kLines && ok && bytes_ != drawn_ && !wait_only_)) {
            DrawLocked(true);
        }
    }
    cv_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
}

uint64_t ProgressView::bytes() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
}

uint64_t ProgressView::reports() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
}

double ProgressView::seconds() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return SecondsLocked();
}

double ProgressView::SecondsLocked() const
{
    if (finished_at_ >= 0)
        return finished_at_;
    if (!running_)
        return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string ProgressView::LineLocked() const
{
    double secs = SecondsLocked();
    std::string line = HumanBytes(bytes_);
    if (total_ > 0) {
        uint64_t pct = bytes_ >= total_ ? 100 : bytes_ * 100.0 / total_;
        if (failed_ && pct > 99)
            pct = 99;  // what failed never reads as all done
        line += " / " + HumanBytes(total_) + "  " + std::to_string(pct) + "%";
    }
    // The rate of what was reported, so that it holds still between reports;
    // the time left at that rate while the copy runs.
    char tail[96] = "";
    size_t n = 0;
    if (reported_at_ >= 0.05 && bytes_ > 0) {
        double rate = bytes_ / reported_at_;
        n += snprintf(tail + n, sizeof tail - n, "  %s/s",
                      HumanBytes(static_cast<uint64_t>(rate)).c_str());
        if (running_ && total_ > bytes_) {
            uint64_t left = static_cast<uint64_t>((total_ - bytes_) / rate + 0.5);
            n += snprintf(tail + n, sizeof tail - n, "  ETA %llu:%02llu",
                          static_cast<unsigned long long>(left / 60),
                          static_cast<unsigned long long>(left % 60));
        }
    }
    snprintf(tail + n, sizeof tail - n, "  %.1f s", secs);
    return line + tail;
}

void ProgressView::DrawLocked(bool final_line)
{
    double secs = SecondsLocked();
    drawn_ = bytes_;
    switch (mode_) {
    case ViewMode::kBar: {
        double idle = secs - reported_at_;
        size_t columns = Columns(out_);
        if (!final_line && !appliance_.empty() && idle > kWaitShownOnTerminal) {
            wait_drawn_ = true;
            fprintf(out_, "\r%s\033[K", FitLine(WaitLine(appliance_, idle), columns).c_str());
            break;
        }
        char head[32];
        snprintf(head, sizeof head, "%-8s ", what_.c_str());
        std::string text = LineLocked();
        // The room kept for the text only grows, so that the bar holds its
        // width while the figures change theirs.
        text_room_ = std::max(text_room_, text.size());
        size_t used = strlen(head) + 3 + text_room_ + 1;
        size_t width = columns > used ? std::min(kBarWidth, columns - used) : 0;
        std::string line = head;
        if (width >= kBarMinWidth) {
            std::string bar(width, ' ');
            if (total_ > 0) {
                size_t fill =
                    bytes_ >= total_ ? width : static_cast<size_t>(bytes_ * width / total_);
                if (failed_ && fill == width)
                    fill = width - 1;
                bar.replace(0, fill, fill, '#');
            }
            line += "[" + bar + "] ";
        }
        // Too narrow even without the bar: the last figures go first
        // (elapsed time, ETA, rate), whole.
        size_t cut;
        while (line.size() + text.size() >= columns &&
               (cut = text.rfind("  ")) != std::string::npos)
            text.resize(cut);
        // Carriage return and erase-to-end redraw the one line in place.
        fprintf(out_, "\r%s\033[K%s", FitLine(line + text, columns).c_str(),
                final_line ? "\n" : "");
        break;
    }
    case ViewMode::kLines:
        fprintf(out_, "%s: %s%s\n", what_.c_str(), LineLocked().c_str(),
                final_line ? ", done" : "");
        break;
    case ViewMode::kJson: {
        JsonObject o;
        o.Str("event", "progress").Str("command", what_);
        if (delta_ > 0)
            o.Num("delta", delta_);
        o.Num("bytes", bytes_).Num("total", total_);
        if (total_ > 0)
            o.Real("percent", bytes_ >= total_ ? 100.0 : bytes_ * 100.0 / total_);
        o.Real("elapsed_s", secs);
        fprintf(out_, "%s\n", o.Text().c_str());
        break;
    }
    case ViewMode::kQuiet: break;
    }
    fflush(out_);
}

}  // namespace nas_host
