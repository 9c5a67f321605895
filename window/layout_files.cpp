// The window's layout files (menu bar and window size), its menu actions and
// the handling of dropped files.
#include <nlohmann/json.hpp>

#include "engine/PhotoEngine.h"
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

bool runMenuAction(PhotoEngine& engine, const std::string& action)
{
    // Results are not shown: each operation reports through its own toasts.
    if (action == "checkVersion")
        engine.CheckVersion(true);
    else if (action == "switchToGPU")
        engine.switchGPU(0);
    else if (action == "switchToGPU1")
        engine.switchGPU(1);
    else if (action == "switchToGPU2")
        engine.switchGPU(2);
    else if (action == "disableGPU")
        engine.disableGPU(-1);
    else
        return false;
    return true;
}

bool dropFiles(PhotoEngine& engine, const std::vector<std::string>& paths)
{
    // A host's editor opens no files, so a drop would only clear its photo.
    if (!engine.IsDragDropEnabled() || !engine.standalone)
        return false;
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
