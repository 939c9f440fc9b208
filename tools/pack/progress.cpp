/*
 * Reports phases on an error stream: verbose, one line each; otherwise, on a terminal, one line
 * redrawn by carriage return and erase-line, with shown_ telling clear() and the destructor
 * whether to wipe it.
 */
#include "progress.h"

namespace ferrule::pack {

namespace {
constexpr std::size_t kWidth = 79;  // one line of an 80-column terminal
}

Progress::Progress(std::ostream& err, bool verbose, bool terminal)
    : err_(err), verbose_(verbose), terminal_(terminal) {}

Progress::~Progress() { clear(); }

void Progress::phase(const std::string& text) {
    if (verbose_) {
        err_ << "ferrule pack: " << text << "\n" << std::flush;
        return;
    }
    // Phases within a second of construction show nothing.
    if (!terminal_ || std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    std::string line = "ferrule pack: " + text + " ...";
    if (line.size() > kWidth) line.resize(kWidth);
    err_ << "\r\033[K" << line << std::flush;
    shown_ = true;
}

void Progress::clear() {
    if (!shown_) return;
    err_ << "\r\033[K" << std::flush;
    shown_ = false;
}

}  // namespace ferrule::pack
