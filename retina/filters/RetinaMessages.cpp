#include "RetinaMessages.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

void RetinaFatal(const std::string& text) {
    std::cout.flush();
    std::cerr << text << std::endl;
    RetinaExit();
}

void RetinaExit() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(kRetinaFatalStatus);
}

void RetinaError(const std::string& text) { std::cerr << text << std::endl; }

void RetinaProgress(const std::string& text) { std::cout << text << std::endl; }
