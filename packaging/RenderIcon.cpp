// Renders the application's icon from its own mascot artwork into an icon
// theme's folders: <theme>/<N>x<N>/apps/<name>.png for each size N given.
//
//   parlowen_render_icon <theme folder> <icon name> <size>...

#include <cstdio>
#include <filesystem>
#include <string>

#include <QGuiApplication>
#include <QImage>

#include "Parlowen/services/look/MascotArtwork.h"
#include "Parlowen/services/look/QuonKind.h"
#include "platform/ui/IconRegistry.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <theme folder> <icon name> <size>...\n", argv[0]);
        return 2;
    }
    // No display is needed to draw into an image.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    // A registry of its own, with no environment: artwork delivered as files
    // in the sources' resources would win over the drawn pose, as it does in
    // the program.
    platform::ui::IconRegistry icons;
    parlowen::registerMascotArtwork(icons);
    // The close, direct portrait: a face still reads at 16 pixels, where
    // the poses' props do not.
    const std::string art(parlowen::assetName(parlowen::QuonKind::portraitDirect));

    const std::filesystem::path theme = argv[1];
    const std::string name = argv[2];
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0) {
            std::fprintf(stderr, "not a size: %s\n", argv[i]);
            return 2;
        }
        const auto folder = theme / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        std::filesystem::create_directories(folder);
        const QImage image = icons.image(art, QSize(size, size)).convertToFormat(QImage::Format_ARGB32);
        const auto file = folder / (name + ".png");
        if (!image.save(QString::fromStdString(file.string()), "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            return 1;
        }
    }
    return 0;
}
