// What the packer tells the user while it works, on standard error: with -v a line as each
// phase starts; without it, on a terminal and once the pack has taken over a second, one
// line that each phase overwrites and the end clears.
#ifndef FERRULE_PACK_PROGRESS_H
#define FERRULE_PACK_PROGRESS_H

#include <chrono>
#include <ostream>
#include <string>

namespace ferrule::pack {

class Progress {
public:
    Progress(std::ostream& err, bool verbose, bool terminal);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void phase(const std::string& text);
    void clear();  // before other output: the indicator's line goes

private:
    std::ostream& err_;
    bool verbose_;
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace ferrule::pack

#endif
