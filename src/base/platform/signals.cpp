#include "platform/signals.hpp"

#include <csignal>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

namespace veldana::platform::signals {

namespace {

// A thread that a library started before the signals were blocked (WebKit's
// JavaScript engine does so when it is loaded) would die of a stop signal. The
// handler blocks the signal in that thread for good and sends it again to the
// process, where it waits for the thread that takes it.
extern "C" void pass_stop_signal_on(int sig, siginfo_t*, void* context) {
    // The mask the thread returns to is the one saved in its context.
    sigaddset(&static_cast<ucontext_t*>(context)->uc_sigmask, sig);
    ::kill(::getpid(), sig);
}

} // namespace

sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    route_stop_signals();
    return stop_signals;
}

void route_stop_signals() {
    struct sigaction sa {};
    sa.sa_sigaction = pass_stop_signal_on;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

} // namespace veldana::platform::signals
