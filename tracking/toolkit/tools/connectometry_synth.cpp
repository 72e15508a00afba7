// connectometry_synth DIR [SUBJECTS] [TREND]: writes a template fibre file, one gzip-compressed file
// per subject with a trend planted along a tube, and builds their database (DIR/database.fib.gz);
// prints the covariate, one value per subject.
#include "Connectometry.h"
#include "ConnectometrySynth.h"
#include "platform/ProgramUsage.h"
#include "tools/CommandNumbers.h"

#include <cstdio>
#include <string>

using namespace tractkit;

int main(int argc, char** argv) {
    const char* usage = "usage: connectometry_synth DIR [SUBJECTS] [TREND]\n";
    // A negative result means carry on; anything else is already the exit code.
    if (const int exitCode = platform::CheckProgramOptions(argc, argv, usage); exitCode >= 0) return exitCode;
    if (argc < 2) {
        fputs(usage, stderr);
        return 2;
    }
    long long subjects = 8;
    double trend = 0.08;
    std::string why;
    // Words are read left to right and the count is tested last, so a bad number is reported
    // before a surplus word. `why` stays empty only when both numbers were good, which selects
    // "too many words". Omitted words keep the defaults above.
    if ((argc > 2 && !tracking_tools::ReadWholeNumber("SUBJECTS", argv[2], 0, 1000, subjects, why)) ||
        (argc > 3 && !tracking_tools::ReadNumber("TREND", argv[3], {-10.0, 10.0}, trend, why)) || argc > 4) {
        fprintf(stderr, "connectometry_synth: %s\n%s", why.empty() ? "too many words" : why.c_str(), usage);
        return 2;
    }
    ConnectometrySet set;
    // The fixed seed 1 makes repeated runs draw the same noise.
    if (!WriteConnectometrySet(argv[1], uint32_t(subjects), float(trend), 1, set)) {
        fprintf(stderr, "connectometry_synth: cannot write into %s\n", argv[1]);
        return 1;
    }
    FibVolume volume;
    if (!volume.LoadFromFile(set.templateFile)) {
        fprintf(stderr, "connectometry_synth: %s\n", volume.error.c_str());
        return 1;
    }
    // Declared after `volume`, so it is destroyed first and the attached volume outlives it.
    tractkit::SubjectDatabase db;
    db.AttachFibVolume(volume);
    if (!db.BuildFromSubjectFiles(set.subjectFiles, set.subjectNames)) {
        fprintf(stderr, "connectometry_synth: %s\n", db.errorText.c_str());
        return 1;
    }
    if (!db.SaveToFile(std::string(argv[1]) + "/database.fib")) {
        fprintf(stderr, "connectometry_synth: cannot write the database\n");
        return 1;
    }
    // Reached only once the database is saved, so a failed run prints no covariates; the default
    // eight subjects give 20 to 55 in steps of 5.
    for (float c : set.covariate)
        printf("%g\n", double(c));
    return 0;
}
