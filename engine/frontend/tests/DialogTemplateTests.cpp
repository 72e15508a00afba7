// Every dialog template of the programs (the launcher's, which carry the engine's windows, and
// the desktop program's activity panel) read as the engine reads them, in the fonts Debian
// ships: no label, button or check box is smaller than its text asks for, so none is clipped.
// The pictures of the dialogs are kept in the tests' artefacts folder.
#include "frontend/HostDialogs.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

QApplication& App() {
    static int argc = 1;
    static char name[] = "dialog_template_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// The templates of the source tree.
std::vector<std::string> Templates() {
    std::vector<std::string> files;
    for (const char* folder : {"/resources/dialogs", "/ide/resources/dialogs"})
        for (const auto& entry : std::filesystem::directory_iterator(std::string(BRENMOOR_SOURCE_DIR) + folder))
            if (entry.path().extension() == ".ui") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The text controls of a dialog whose text does not fit their place: name, text, the size the
// text asks for and the place.
std::vector<std::string> ClippedText(QWidget* dialog) {
    std::vector<std::string> clipped;
    auto check = [&](QWidget* w, const QString& text, QSize wanted) {
        const QRect place = w->geometry();
        if (text.isEmpty() || !w->isVisibleTo(dialog)) return;
        if (wanted.width() > place.width() || wanted.height() > place.height())
            clipped.push_back(w->objectName().toStdString() + " \"" + text.toStdString() + "\" wants " +
                              std::to_string(wanted.width()) + "x" + std::to_string(wanted.height()) + ", has " +
                              std::to_string(place.width()) + "x" + std::to_string(place.height()));
    };
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        QSize wanted = label->sizeHint();
        if (label->wordWrap()) wanted = QSize(label->geometry().width(), label->heightForWidth(label->geometry().width()));
        check(label, label->text(), wanted);
    }
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) check(button, button->text(), button->sizeHint());
    return clipped;
}

TEST(DialogTemplates, EveryTextFitsItsControlInTheFontsDebianShips) {
    App();
    // The programs' fonts: the launcher's windows take the default font (DejaVu Sans on
    // Debian), the desktop program 8 points of it; checked up to 10 points.
    ASSERT_TRUE(QFontDatabase::families().contains(QStringLiteral("DejaVu Sans")))
        << "fonts-dejavu-core is not installed";
    const std::vector<std::string> files = Templates();
    ASSERT_GE(files.size(), 9u);
    for (int points : {8, 9, 10}) {
        QFont font(QStringLiteral("DejaVu Sans"), points);
        QApplication::setFont(font);
        ASSERT_EQ(QFontInfo(font).family(), QStringLiteral("DejaVu Sans"));
        for (const std::string& path : files) {
            QFile file(QString::fromStdString(path));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path;
            std::unique_ptr<QWidget> dialog(LoadDialogTemplate(&file, nullptr));
            ASSERT_NE(dialog, nullptr) << path;
            for (const std::string& problem : ClippedText(dialog.get()))
                ADD_FAILURE() << std::filesystem::relative(path, BRENMOOR_SOURCE_DIR).string() << " at " << points << " points: " << problem;
            if (points == 9) {
                dialog->show();
                const std::string folder = std::string(BRENMOOR_BINARY_DIR) + "/tests/artefacts";
                std::filesystem::create_directories(folder);
                const std::string name = (path.find("/ide/") != std::string::npos ? std::string("ide") : std::string("launcher")) +
                                         "-" + std::filesystem::path(path).stem().string();
                dialog->grab().save(QString::fromStdString(folder + "/dialog-" + name + ".png"));
            }
        }
    }
}

// The check itself: a label narrower than its text is found.
TEST(DialogTemplates, ANarrowLabelIsFound) {
    App();
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    QWidget dialog;
    auto* label = new QLabel(QStringLiteral("Visual sensory stimuli (pseudorandom)"), &dialog);
    label->setObjectName(QStringLiteral("id1031"));
    label->setGeometry(18, 97, 189, 13);
    ASSERT_EQ(ClippedText(&dialog).size(), 1u);
    label->setGeometry(4, 97, 400, 24);
    EXPECT_TRUE(ClippedText(&dialog).empty());
}

}  // namespace
