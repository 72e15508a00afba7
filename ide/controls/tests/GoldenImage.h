#pragma once
// Golden images: pictures that a person has looked at once, kept beside the tests and compared
// exactly. A mismatch writes the picture and a difference image into the build tree; the golden
// files are rewritten only by hand, with BRENMOOR_UPDATE_GOLDEN=1 in the environment.
#include <gtest/gtest.h>

#include <QImage>

#include <string>

/// Compares `image` with tests/golden/<name>.png pixel for pixel.
::testing::AssertionResult MatchesGolden(const QImage& image, const std::string& name);
