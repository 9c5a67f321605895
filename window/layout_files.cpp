// The window's layout files (menu bar and window size), its menu actions and
// the handling of dropped files.
#include <nlohmann/json.hpp>

#include "engine/PhotoEngine.h"
#include "platform/settings.h"
#include "window/shell.h"

namespace window_shell {
namespace {

nlohmann::json parse(const std::vector<unsigned char>& text)
{
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

std::string stringField(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

int intField(const nlohmann::json& object, const char* key, int fallback)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        return fallback;
    const long long value = found->get<long long>();
    return value >= 0 && value <= 65535 ? static_cast<int>(value) : fallback;
}

}  // namespace

std::vector<Menu> parseMainMenu(const std::vector<unsigned char>& text)
{
    std::vector<Menu> menus;
    const nlohmann::json json = parse(text);
    if (!json.is_object() || !json.contains("menus") || !json["menus"].is_array())
        return menus;
    for (const auto& entry : json["menus"]) {
        if (!entry.is_object())
            continue;
        Menu menu{stringField(entry, "label"), {}};
        if (menu.label.empty())
            continue;
        const auto items = entry.find("items");
        if (items != entry.end() && items->is_array()) {
            for (const auto& item : *items) {
                if (item.is_object() && !stringField(item, "label").empty())
                    menu.items.push_back({stringField(item, "label"), stringField(item, "action")});
            }
        }
        menus.push_back(std::move(menu));
    }
    return menus;
}

bool parseWindowLayout(const std::vector<unsigned char>& text, WindowLayout& layout)
{
    const nlohmann::json json = parse(text);
    if (!json.is_object() || !json.contains("window") || !json["window"].is_object())
        return false;
    const nlohmann::json& window = json["window"];
    WindowLayout read;
    read.width = std::max(1, intField(window, "width", read.width));
    read.height = std::max(1, intField(window, "height", read.height));
    read.minWidth = intField(window, "minWidth", 0);
    read.minHeight = intField(window, "minHeight", 0);
    read.maxWidth = intField(window, "maxWidth", 0);
    read.maxHeight = intField(window, "maxHeight", 0);
    const auto resizable = window.find("resizable");
    if (resizable != window.end() && resizable->is_boolean())
        read.resizable = resizable->get<bool>();
    layout = read;
    return true;
}

namespace {

// The device index an action chooses, -1 for an action that chooses none.
int deviceOfAction(const std::string& action)
{
    if (action == "switchToGPU")
        return 0;
    if (action == "switchToGPU1")
        return 1;
    if (action == "switchToGPU2")
        return 2;
    return -1;
}

// How long the notes about a device choice or a refused drop stay.
constexpr int kNoteMs = 6000;

}  // namespace

bool menuItemChecked(PhotoEngine& engine, const std::string& action)
{
    // The stored choices, which the networks were loaded with at the start or
    // are loaded with at the next one.
    const int device = deviceOfAction(action);
    if (device >= 0)
        return getFromRegInt(engine.settingsSection, "ailayersFlags", 0) == device;
    if (action == "disableGPU")
        return getFromRegInt(engine.settingsSection, "DISABLE_GPU", 0) != 1;
    return false;
}

bool runMenuAction(PhotoEngine& engine, const std::string& action)
{
    const int device = deviceOfAction(action);
    if (action == "checkVersion") {
        // Reports through its own toasts.
        engine.CheckVersion(true);
    } else if (device >= 0) {
        // The networks stay on their device until the next start.
        const std::string name = "Device " + std::to_string(device + 1);
        if (engine.switchGPU(device))
            engine.SetToast(kNoteMs, name + " is used from the next start.", std::string("OpenCL"));
        else
            engine.SetToast(kNoteMs, name + " is already chosen.", std::string("OpenCL"));
    } else if (action == "disableGPU") {
        engine.disableGPU(-1);
        engine.SetToast(kNoteMs,
                        menuItemChecked(engine, action) ? "OpenCL is used from the next start."
                                                        : "OpenCL is not used from the next start.",
                        std::string("OpenCL"));
    } else {
        return false;
    }
    return true;
}

bool dropFiles(PhotoEngine& engine, const std::vector<std::string>& paths)
{
    if (!engine.IsDragDropEnabled())
        return false;
    // A host's editor works on the photo the host gave it and hands its
    // result back to the host alone: dropped files would replace that photo
    // or start runs over it. The drop is refused, and says so.
    if (!engine.standalone) {
        if (!paths.empty())
            engine.SetToast(kNoteMs,
                            "Dropped photos are not opened here: this editor works on the photo its host gave it. "
                            "Open them in the application's window (velk --app).",
                            std::string());
        return false;
    }
    if (paths.size() == 1 && engine.batchState == 0) {
        engine.LoadImageFromFile(paths.front());
        return true;
    }
    for (const std::string& path : paths)
        engine.AddImageToListFiles(path);
    engine.LoadBatching();
    return true;
}

}  // namespace window_shell
