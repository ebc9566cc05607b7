#include "lib.h"

#include <csignal>

int main() {
    // A closed standard output must not end the program when it prints its
    // few status lines; writes then fail quietly instead.
    std::signal(SIGPIPE, SIG_IGN);
    dovrin::shell::run();
}
