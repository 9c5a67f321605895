// The batch screens headless: the strip of thumbnails with its delete icons
// and loading note, and the question after a scale change during a run.
#include <FreeImage.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "engine/PhotoEngine.h"
#include "tests/editor/headless_imgui.h"
#include "tests/engine/engine_fakes.h"
#include "tests/support/temp_home.h"

namespace {

constexpr float kWidth = 800.0f;
constexpr float kHeight = 600.0f;
constexpr int kStripHeight = 240;

std::string writePicture(const std::string& path, int width, int height)
{
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, 24);
    EXPECT_TRUE(FreeImage_Save(FIF_PNG, bitmap, path.c_str(), 0));
    FreeImage_Unload(bitmap);
    return path;
}

struct DeviceHolder {
    FakeTextureDevice device;  // outlives the engine, which releases on it last
};

// A standalone engine whose adopted image is its own result.
class StripEngine : private DeviceHolder, public PhotoEngine {
public:
    StripEngine()
    {
        settingsSection = title = "Batch View Test";
        standalone = 1;
        metalDevice = &device;
    }
    ~StripEngine() override { EndWorker(); }
    bool LoadTexture(image_template<float>& image) override
    {
        resultImage.allocate(image.width, image.height, 3);
        return true;
    }
    bool GetOutputImage(image_template<float>& out, void (*)(void*, float), bool) override
    {
        return GetOutputImageNonMasked(out, false);
    }
    using DeviceHolder::device;
};

class BatchView : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = velk_test::makeTempDir("strip");
        FreeImage_Initialise(false);
    }

    // One frame of the root window with `screens` inside it.
    void frame(const std::function<void()>& screens)
    {
        ui.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
            ImGui::Begin("root", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
            screens();
            ImGui::End();
        });
    }
    // Hover, press and release the left button at `at`, one frame each.
    void click(ImVec2 at, const std::function<void()>& screens)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        frame(screens);
        io.MouseDown[0] = true;
        frame(screens);
        io.MouseDown[0] = false;
        frame(screens);
        io.MousePos = ImVec2(-1, -1);
    }
    void loadList(StripEngine& engine, const std::vector<std::string>& names)
    {
        for (const std::string& name : names)
            engine.AddImageToListFiles(writePicture(folder + "/" + name, 60, 40));
        engine.LoadBatching();
        while (!engine.endThread)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The centre of the delete icon of the tile drawn as child `index`.
    static ImVec2 deleteIconOf(int index)
    {
        const std::string child = "##child" + std::to_string(index);
        ImGuiContext& g = *GImGui;
        for (int n = 0; n < g.Tables.GetMapSize(); ++n) {
            ImGuiTable* table = g.Tables.TryGetMapData(n);
            if (table && table->OuterWindow &&
                std::string(table->OuterWindow->Name).find(child) != std::string::npos &&
                table->OuterWindow->Active)
                return ImVec2(table->Columns[1].WorkMinX + 10.0f,
                              table->OuterRect.Min.y + ImGui::GetStyle().CellPadding.y + 10.0f);
        }
        ADD_FAILURE() << "no tile " << index;
        return ImVec2(-1, -1);
    }
    static bool tileDrawn(int index)
    {
        const std::string child = "##child" + std::to_string(index);
        for (ImGuiWindow* window : GImGui->Windows) {
            if (window->Active && std::string(window->Name).find(child) != std::string::npos)
                return true;
        }
        return false;
    }

    HeadlessImGui ui{kWidth, kHeight};
    std::string folder;
};

TEST_F(BatchView, LoadingNoteOnlyWhileATileHasNoThumbnail)
{
    StripEngine engine;
    velk_test::writeFile(folder + "/broken.png", "not a picture");
    engine.AddImageToListFiles(folder + "/broken.png");
    engine.AddImageToListFiles(writePicture(folder + "/good.png", 30, 20));
    auto loadingNow = [&] {
        bool loading = false;
        frame([&] {
            unsigned cursorX = 0;
            for (int i = 0; i < static_cast<int>(engine.BatchCount()); ++i)
                engine.DrawBatchImage(i, kStripHeight, loading, cursorX);
        });
        return loading;
    };
    EXPECT_TRUE(loadingNow());
    engine.LoadBatching();
    while (!engine.endThread)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(engine.BatchCount(), 1u);
    EXPECT_FALSE(loadingNow());
}

TEST_F(BatchView, DeleteIconRemovesTheTileQueuesItsThumbnailAndClosesItsFile)
{
    StripEngine engine;
    loadList(engine, {"one.png", "two.png"});
    ASSERT_EQ(engine.batchState, 2u);
    const std::vector<BatchImage> before = engine.BatchItems();
    ASSERT_TRUE(engine.LoadMainTextureFromFile(before[0].path));
    auto strip = [&] { engine.ShowBatchImages(int(kWidth), int(kHeight), kStripHeight); };

    frame(strip);
    ASSERT_TRUE(tileDrawn(0));
    ASSERT_TRUE(tileDrawn(1));
    click(deleteIconOf(0), strip);

    const std::vector<BatchImage> after = engine.BatchItems();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].path, before[1].path);
    EXPECT_TRUE(engine.textureManager.isQueued(before[0].texture));
    EXPECT_FALSE(engine.textureManager.isQueued(before[1].texture));
    EXPECT_EQ(engine.imageHandler.image.data, nullptr);  // the removed file was open
    EXPECT_EQ(engine.currentPath, "");
    frame(strip);
    EXPECT_TRUE(tileDrawn(0));  // the next item, now first
    EXPECT_FALSE(tileDrawn(1));

    // The last one goes too: the list is empty, the strip ends the batch.
    click(deleteIconOf(0), strip);
    EXPECT_EQ(engine.BatchCount(), 0u);
    // The removal restarted the thumbnail loader, which also settles the state.
    while (!engine.endThread)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    frame(strip);
    EXPECT_EQ(engine.batchState, 0u);
}

// A click on a thumbnail opens its file in the editor; a file deleted from
// the disk since its thumbnail was made leaves the editor empty and says so.
TEST_F(BatchView, ThumbnailOpensItsFileOrSaysItIsGone)
{
    ImGui::ClearAllNotifications();
    StripEngine engine;
    loadList(engine, {"one.png", "two.png"});
    const std::vector<BatchImage> items = engine.BatchItems();
    auto strip = [&] { engine.ShowBatchImages(int(kWidth), int(kHeight), kStripHeight); };
    frame(strip);
    const auto thumbnailOf = [&](int index) {
        const std::string child = "##child" + std::to_string(index);
        for (ImGuiWindow* window : GImGui->Windows) {
            if (window->Active && std::string(window->Name).find(child) != std::string::npos)
                return ImVec2(window->Pos.x + window->Size.x / 2.0f,
                              window->Pos.y + 24.0f + static_cast<float>(items[index].height) / 2.0f);
        }
        ADD_FAILURE() << "no tile " << index;
        return ImVec2(-1, -1);
    };

    click(thumbnailOf(0), strip);
    EXPECT_EQ(engine.currentPath, items[0].path);
    EXPECT_NE(engine.imageHandler.image.data, nullptr);
    EXPECT_TRUE(ImGui::notifications().snapshot().empty());

    std::filesystem::remove(items[1].path);
    click(thumbnailOf(1), strip);
    EXPECT_EQ(engine.imageHandler.image.data, nullptr);
    const auto shown = ImGui::notifications().snapshot();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(std::string(shown[0].content), "Failed to load image " + items[1].path);
    EXPECT_EQ(std::string(shown[0].title), "Batch View Test Error");
    ImGui::ClearAllNotifications();
}

TEST_F(BatchView, NoDeleteIconWhileTheBatchRuns)
{
    StripEngine engine;
    loadList(engine, {"one.png"});
    engine.batchState = 3;
    auto strip = [&] { engine.ShowBatchImages(int(kWidth), int(kHeight), kStripHeight); };
    frame(strip);
    click(deleteIconOf(0), strip);
    EXPECT_EQ(engine.BatchCount(), 1u);
    engine.batchState = 2;
}

TEST_F(BatchView, TilesWithANoteStayInOneRow)
{
    StripEngine engine;
    loadList(engine, {"one.png", "two.png", "three.png"});
    {
        // A finished run: notes over the first two tiles.
        std::lock_guard<std::mutex> lock(engine.batchMutex);
        engine.batchImages[0]->state = 4;
        engine.batchImages[1]->state = 3;
    }
    frame([&] { engine.ShowBatchImages(int(kWidth), int(kHeight), kStripHeight); });
    auto tile = [](int index) -> ImGuiWindow* {
        const std::string child = "##child" + std::to_string(index);
        for (ImGuiWindow* window : GImGui->Windows) {
            if (window->Active && std::string(window->Name).find(child) != std::string::npos)
                return window;
        }
        return nullptr;
    };
    for (int i = 1; i < 3; ++i) {
        ImGuiWindow* previous = tile(i - 1);
        ImGuiWindow* current = tile(i);
        ASSERT_NE(previous, nullptr);
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->Pos.y, previous->Pos.y) << "tile " << i;
        EXPECT_GE(current->Pos.x, previous->Pos.x + previous->Size.x) << "tile " << i;
    }
}

TEST_F(BatchView, TileNamesAndDeleteIconsAreNotCutOff)
{
    StripEngine engine;
    int icon = 0;
    engine.iconDelete = &icon;  // never drawn from, only told apart
    for (const char* name : {"grace_hopper.jpg", "astronaut.png"})
        engine.AddImageToListFiles(writePicture(folder + "/" + name, 300, 200));
    engine.LoadBatching();
    while (!engine.endThread)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    frame([&] { engine.ShowBatchImages(int(kWidth), int(kHeight), kStripHeight); });

    // The strip lies where the window shows its contents: the first tile's
    // name at its left edge is not clipped, nor the ends of its scroll bar.
    const ImGuiWindow* root = ImGui::FindWindowByName("root");
    const ImGuiWindow* strip = nullptr;
    for (ImGuiWindow* window : GImGui->Windows)
        if (window->Active && std::string(window->Name).find("##showbatchimages") != std::string::npos)
            strip = window;
    ASSERT_NE(root, nullptr);
    ASSERT_NE(strip, nullptr);
    EXPECT_GE(strip->Pos.x, root->InnerClipRect.Min.x);
    EXPECT_LE(strip->Pos.x + strip->Size.x, root->InnerClipRect.Max.x);

    // Every delete icon is drawn whole, inside its clip rectangle.
    int corners = 0;
    ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.TextureId != static_cast<ImTextureID>(&icon))
                continue;
            for (unsigned e = 0; e < cmd.ElemCount; ++e) {
                const ImVec2 p = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + e] + cmd.VtxOffset].pos;
                ++corners;
                EXPECT_GE(p.x, cmd.ClipRect.x);
                EXPECT_LE(p.x, cmd.ClipRect.z);
            }
        }
    }
    EXPECT_EQ(corners, 2 * 6);  // two icons of two triangles each
}

TEST_F(BatchView, NoteIsDrawnOverItsThumbnail)
{
    StripEngine engine;
    // Photos whose thumbnails fill the strip's height, as real ones do.
    for (const char* name : {"one.png", "two.png"})
        engine.AddImageToListFiles(writePicture(folder + "/" + name, 600, 400));
    engine.LoadBatching();
    while (!engine.endThread)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> lock(engine.batchMutex);
        engine.batchImages[0]->state = 3;
    }
    const std::vector<BatchImage> items = engine.BatchItems();
    frame([&] { engine.ShowBatchImages(int(kWidth), int(kHeight), kStripHeight); });

    // Text (font atlas) drawn after a tile's thumbnail and inside its quad:
    // what the user sees over the thumbnail.
    auto textOverThumbnail = [&](const BatchImage& item) {
        const ImTextureID font = ImGui::GetIO().Fonts->TexID;
        bool thumbnailSeen = false;
        ImRect thumbnail;
        ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList* list = data->CmdLists[l];
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                for (unsigned e = 0; e < cmd.ElemCount; ++e) {
                    const ImVec2 p = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + e] + cmd.VtxOffset].pos;
                    if (cmd.TextureId == item.texture) {
                        if (!thumbnailSeen)
                            thumbnail = ImRect(p, p);
                        thumbnail.Add(p);
                        thumbnailSeen = true;
                    } else if (thumbnailSeen && cmd.TextureId == font && thumbnail.Contains(p)) {
                        return true;
                    }
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(textOverThumbnail(items[0]));
    EXPECT_FALSE(textOverThumbnail(items[1]));  // a pending tile has no note
}

TEST_F(BatchView, MenuBarStaysAtTheBottomWithoutASecondSlider)
{
    // No network run yet: no moles slider, the strength slider opens the bar.
    StripEngine engine;
    engine.firstSliderLabel = "Sensitivity";
    loadList(engine, {"one.png"});
    ASSERT_EQ(engine.imageHandler.image.data, nullptr);
    ImRect clearList;
    frame([&] {
        // The empty screen's button higher up, as the frame root draws it first.
        ImGui::SetCursorPosY(kHeight / 3.0f);
        ImGui::Button(" Start Processing ");
        engine.ShowBatchMenu(kStripHeight);
        clearList = GImGui->LastItemData.Rect;
    });
    EXPECT_GE(clearList.Min.y, kHeight - static_cast<float>(kStripHeight) - 48.0f);
}

TEST_F(BatchView, ResolutionQuestionAnswers)
{
    const char* labels[] = {" Start over again ", " Resume ", " Cancel the change "};
    // Where the three buttons of the question sit in the root window.
    auto buttonCentre = [&](int which) {
        const ImGuiStyle& style = ImGui::GetStyle();
        float x = style.WindowPadding.x;
        for (int i = 0; i < which; ++i)
            x += ImGui::CalcTextSize(labels[i]).x + 2 * style.FramePadding.x + style.ItemSpacing.x;
        const ImVec2 size = ImGui::CalcTextSize(labels[which]);
        return ImVec2(x + size.x / 2 + style.FramePadding.x,
                      style.WindowPadding.y + size.y / 2 + style.FramePadding.y);
    };

    StripEngine engine;
    loadList(engine, {"one.png", "two.png"});
    ImVec2 centres[3];
    frame([&] {
        for (int i = 0; i < 3; ++i)
            centres[i] = buttonCentre(i);
    });
    auto question = [&] { engine.ShowResolutionWasChangedQuestion(); };

    // Cancel the change: the selector goes back, the run stays stopped.
    engine.batchState = 4;
    engine.previousResolution = 2;
    *engine.resolutionSelector = 3;
    click(centres[2], question);
    EXPECT_EQ(*engine.resolutionSelector, 2);
    EXPECT_EQ(engine.batchState, 4u);

    // Start over again: every file is taken again from the first.
    {
        std::lock_guard<std::mutex> lock(engine.batchMutex);
        engine.batchImages[0]->state = 3;
    }
    click(centres[0], question);
    ASSERT_TRUE(engine.batchThread.joinable());
    engine.batchThread.join();
    for (const BatchImage& item : engine.BatchItems())
        EXPECT_EQ(item.state, 4) << item.name;
}

}  // namespace
