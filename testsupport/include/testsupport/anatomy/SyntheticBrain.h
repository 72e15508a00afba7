#pragma once
// The synthetic brain data set for the tests: made by the generator at test time in a folder of
// the test's own (one per process, removed at exit), with its manifest.
#include "anatomy/BrainModel.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#ifndef BRENMOOR_BRAIN_SYNTH
#error "BRENMOOR_BRAIN_SYNTH must name the generator"
#endif

/// "key": value pairs of the generator's manifest.
struct SManifestData {
    std::map<std::string, std::string> values;
    bool Load(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            const size_t q1 = line.find('"'), q2 = line.find('"', q1 + 1), colon = line.find(':', q2);
            if (q1 == std::string::npos || q2 == std::string::npos || colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.back() == ',' || value.back() == ' ')) value.pop_back();
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            values[line.substr(q1 + 1, q2 - q1 - 1)] = value;
        }
        return !values.empty();
    }
    unsigned long long U(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? ~0ull : std::stoull(it->second);
    }
    double D(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? -1.0 : std::stod(it->second);
    }
};

/// A generated data set under the test binary's folder.
class CSyntheticBrain {
public:
    /// Generates the data set of `level` into a fresh folder named after `name` and the process.
    CSyntheticBrain(const std::string& name, int level = 4) {
        root = std::filesystem::path(BRENMOOR_BINARY_DIR) / "anatomy-test-data" / (name + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        dir = (root / "brain").string();
        const std::string command = std::string(BRENMOOR_BRAIN_SYNTH) + " '" + dir + "' --level " +
                                    std::to_string(level) + " > /dev/null";
        ok = std::system(command.c_str()) == 0 && manifest.Load(dir + "/manifest.json");
    }
    ~CSyntheticBrain() { std::filesystem::remove_all(root); }

    /// A copy of the data set in a sibling folder, for damaging.
    std::string Copy(const std::string& name) const {
        const std::filesystem::path target = root / name;
        std::filesystem::remove_all(target);
        std::filesystem::copy(dir, target);
        return target.string();
    }

    std::filesystem::path root;
    std::string dir;
    SManifestData manifest;
    bool ok = false;
};

/// A generated data set loaded into a brain model with the default scale settings.
struct SLoadedSyntheticBrain {
    SLoadedSyntheticBrain(const std::string& name, int level) : data(name, level) {
        if (!data.ok) return;
        SBrainLoadSettings settings;
        settings.brainDataDirectory = data.dir.c_str();
        settings.claimedMemory = &claimed;
        settings.brainScaleRatio = scaleRatio;
        settings.brainScaleFactor = &scaleFactor;
        ok = model.Load(settings);
    }

    CSyntheticBrain data;
    CBrainModel model;
    u64 claimed = 0;
    f32 scaleRatio[2] = {0, 0.15f};
    f32 scaleFactor = 0;
    bool ok = false;  ///< generated and loaded
};
