// A Qt 6 program with one line edit, the suite's Qt target: what a Qt
// application's text field is to a user, with nothing of the project in it.
// Its first argument is the field's initial text.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Qt field"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("A Qt line edit")));
    auto* field = new QLineEdit(argc > 1 ? QString::fromUtf8(argv[1]) : QString());
    field->setAccessibleName(QStringLiteral("Qt field"));
    layout->addWidget(field);
    window.resize(700, 120);
    window.show();
    field->setFocus();
    return app.exec();
}
