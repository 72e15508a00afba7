/*
 * Compares a picture that a test has rendered with a stored PNG and turns the outcome into a gtest
 * assertion result. Both pictures are first brought to one pixel format, then checked in turn for
 * a golden file that does not load, a different size and differing pixels. With
 * BRENMOOR_UPDATE_GOLDEN set to 1 the rendered picture replaces the stored one and no comparison
 * takes place. A comparison that fails also saves the rendered picture in the build tree, and its
 * message names the path.
 */
#include "GoldenImage.h"

#include <QDir>

#include <cstdlib>

namespace {

QString GoldenPath(const std::string& name) {
    return QString(BRENMOOR_SOURCE_DIR "/ide/controls/tests/golden/") + QString::fromStdString(name) + ".png";
}

// QImage::save does not create missing directories, so the folder is made here; mkpath also
// succeeds when it already exists.
QString OutputPath(const std::string& name, const char* suffix) {
    const QString dir = QString(BRENMOOR_BINARY_DIR "/tests/golden-diff");
    QDir().mkpath(dir);
    return dir + "/" + QString::fromStdString(name) + suffix + ".png";
}

}  // namespace

::testing::AssertionResult MatchesGolden(const QImage& rendered, const std::string& name) {
    const QImage image = rendered.convertToFormat(QImage::Format_RGB32);
    const char* update = std::getenv("BRENMOOR_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
        if (!image.save(GoldenPath(name))) return ::testing::AssertionFailure() << "cannot write " << GoldenPath(name).toStdString();
        return ::testing::AssertionSuccess() << "golden image " << name << " rewritten";
    }
    // A file that cannot be loaded gives a null image, and converting a null image gives a null
    // one again, so isNull below still detects it.
    const QImage golden = QImage(GoldenPath(name)).convertToFormat(QImage::Format_RGB32);
    const QString actualPath = OutputPath(name, "");
    if (golden.isNull()) {
        image.save(actualPath);
        return ::testing::AssertionFailure() << "no golden image " << GoldenPath(name).toStdString()
                                             << "; look at " << actualPath.toStdString()
                                             << " and, if it is right, run with BRENMOOR_UPDATE_GOLDEN=1";
    }
    // This has to come before the pixel loop, which reads the golden image at the coordinates of
    // the rendered one.
    if (golden.size() != image.size()) {
        image.save(actualPath);
        return ::testing::AssertionFailure() << name << ": size " << image.width() << "x" << image.height()
                                             << " instead of " << golden.width() << "x" << golden.height()
                                             << " (picture: " << actualPath.toStdString() << ")";
    }
    // The difference: changed pixels in red over a faded copy of the golden image.
    QImage diff(image.size(), QImage::Format_RGB32);
    long changed = 0;
    int firstX = -1, firstY = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb a = image.pixel(x, y), g = golden.pixel(x, y);
            // The mask drops the top byte, alpha, so that only red, green and blue decide.
            if ((a & 0xFFFFFF) != (g & 0xFFFFFF)) {
                // The post-increment makes this true for the first difference only; the scan goes
                // row by row, so that is the leftmost one in the topmost differing row.
                if (changed++ == 0) firstX = x, firstY = y;
                diff.setPixel(x, y, qRgb(255, 0, 0));
            } else {
                // Each channel is squeezed into 128..255 (0 becomes 128, 255 stays 255), which
                // keeps the picture recognisable and lets pure red stand out.
                diff.setPixel(x, y, qRgb(128 + qRed(g) / 2, 128 + qGreen(g) / 2, 128 + qBlue(g) / 2));
            }
        }
    if (changed == 0) return ::testing::AssertionSuccess();
    image.save(actualPath);
    const QString diffPath = OutputPath(name, "-diff");
    diff.save(diffPath);
    return ::testing::AssertionFailure() << name << ": " << changed << " pixels differ, the first at (" << firstX
                                         << ", " << firstY << "); picture " << actualPath.toStdString()
                                         << ", difference " << diffPath.toStdString();
}
