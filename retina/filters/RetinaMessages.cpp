#include "RetinaMessages.h"

#include "varnel/VarnelLog.h"

#include <cstdio>
#include <iostream>

void RetinaFatal(const std::string& text) {
    std::cout.flush();
    std::cerr << text << std::endl;
    RetinaExit(text);
}

void RetinaExit(const std::string& shown) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // The log's fatal end, at once: the host that handed its fatal end shows the text and
    // decides, and other retina threads may still be using what an exit's destructors would free.
    EndProcessAtOnceAfterLine(shown.c_str(), kRetinaFatalStatus);
}

void RetinaError(const std::string& text) { std::cerr << text << std::endl; }

void RetinaProgress(const std::string& text) { std::cout << text << std::endl; }
