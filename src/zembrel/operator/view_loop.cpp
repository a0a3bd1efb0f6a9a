#include "zembrel/operator/view_loop.hpp"

#include <signal.h>

namespace zembrel::operator_ {

namespace {

volatile sig_atomic_t interrupted = 0;
struct sigaction previous {};

void on_interrupt(int) { interrupted = 1; }

}  // namespace

InterruptibleView::InterruptibleView() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // Reads and writes under way go on: the view ends at its next check of the flag, within a
    // pass, rather than on an interrupted read reported as an error.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous);
}

InterruptibleView::~InterruptibleView() { ::sigaction(SIGINT, &previous, nullptr); }

ViewLoop InterruptibleView::loop() const {
    return {.clock = &clock::real(), .stopped = [] { return interrupted != 0; }};
}

}  // namespace zembrel::operator_
