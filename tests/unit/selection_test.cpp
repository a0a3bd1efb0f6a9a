#include "zembrel/backends/selection/selection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/recording_backend.hpp"
#include "zembrel/backends/gui_stub.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::backends {
namespace {

// A backend that says what it was made as.
class MadeBackend : public testing::RecordingBackend {
public:
    // Takes ownership of the wrapped backend; a null inner marks one that stands alone.
    explicit MadeBackend(std::string what_, std::unique_ptr<TerminalBackend> inner_ = nullptr)
        : what(std::move(what_)), inner(std::move(inner_)) {}
    std::string what;
    std::unique_ptr<TerminalBackend> inner;
};

// Follows inner recursively, writing the outermost backend first. The stub is tested for before
// the cast to MadeBackend, which as a reference cast throws std::bad_cast on another type and so
// fails the test.
std::string describe(const TerminalBackend& backend) {
    if (dynamic_cast<const GuiStubBackend*>(&backend)) return "gui";
    const auto& made = dynamic_cast<const MadeBackend&>(backend);
    return made.inner ? made.what + "(" + describe(*made.inner) + ")" : made.what;
}

// Selection over recording constructors and configuration readers; `reads` lists what was read.
class SelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Variables set by an earlier test in the same process would still be there, so both are
        // cleared first.
        unsetenv("ZEMBREL_TERMINAL");
        unsetenv("ZEMBREL_HUB_BACKEND");
        // The lambda reads configured when it is called, so a test may change the value after
        // SetUp. It captures the fixture, which must outlive its use.
        factory.load_terminal_backend = [this] {
            reads.push_back("terminal");
            return configured;
        };
        factory.load_tmux_viewer = [this] {
            reads.push_back("viewer");
            return std::string("iterm2");
        };
        // The pair holds the persistence switch and the interval in minutes; they appear as "-"
        // and "5" in the description.
        factory.load_tmux_persistence = [this] {
            reads.push_back("persistence");
            return std::pair{false, 5LL};
        };
        // Keeps the environment handed to tmux in the fixture, since the description does not show
        // it.
        factory.make_tmux = [this](const TmuxSettings& settings) {
            server_environment = settings.server_environment;
            return std::make_unique<MadeBackend>("tmux[" + settings.viewer + "," + (settings.persist ? "persist" : "-") +
                                                 "," + std::to_string(settings.persist_interval_minutes) + "]");
        };
        factory.make_cmux = [] { return std::make_unique<MadeBackend>("cmux"); };
        factory.make_hub = [](std::unique_ptr<TerminalBackend> inner) {
            return std::make_unique<MadeBackend>("hub", std::move(inner));
        };
    }

    // The returned pointer lives until the end of the full expression, long enough for describe to
    // read the object.
    std::string select(const std::optional<std::string>& name = std::nullopt) {
        return describe(*get_backend(name, factory));
    }

    // Returns the message of an InvalidValue, or a marker if selection succeeded. Other exceptions
    // pass through and fail the test.
    std::string failure(const std::optional<std::string>& name = std::nullopt) {
        try {
            select(name);
        } catch (const InvalidValue& error) {
            return error.what();
        }
        return "(no error)";
    }

    BackendFactory factory;
    std::string configured = "cmux";
    std::vector<std::string> reads;
    std::map<std::string, std::string> server_environment;  // of the last tmux backend made
};

TEST_F(SelectionTest, NameThenEnvironmentThenConfiguration) {
    EXPECT_EQ(select(), "cmux");
    EXPECT_EQ(reads, std::vector<std::string>{"terminal"});

    configured = "tmux";
    reads.clear();
    EXPECT_EQ(select(), "tmux[iterm2,-,5]");
    // Persistence and viewer are needed for tmux alone, so they are read after the name is known;
    // the cmux choice above read just the name.
    EXPECT_EQ(reads, (std::vector<std::string>{"terminal", "persistence", "viewer"}));

    // The configuration still says tmux, so getting cmux shows that the variable wins over it.
    setenv("ZEMBREL_TERMINAL", "cmux", 1);
    EXPECT_EQ(select(), "cmux");
    setenv("ZEMBREL_TERMINAL", "hub", 1);
    // With hub in the variable and no inner backend named, consulting it would have failed;
    // success shows that the argument replaced it.
    EXPECT_EQ(select("tmux"), "tmux[iterm2,-,5]");

    reads.clear();
    // gui is accepted by name although the messages do not list it, and it needs no configuration.
    EXPECT_EQ(select("gui"), "gui");
    EXPECT_TRUE(reads.empty());
}

TEST_F(SelectionTest, UnknownNamesAreRefusedVerbatimWithoutReadingTheConfiguration) {
    // Names are neither trimmed nor matched regardless of case. An empty variable counts as a name
    // that is set, so it is refused and does not fall back on the configuration.
    for (const char* name : {"TMUX", "", " tmux"}) {
        setenv("ZEMBREL_TERMINAL", name, 1);
        EXPECT_EQ(failure(), std::string("Unknown terminal backend '") + name + "'. Known backends: tmux, cmux");
    }
    EXPECT_EQ(failure("hubs"), "Unknown terminal backend 'hubs'. Known backends: tmux, cmux");
    EXPECT_TRUE(reads.empty());
}

TEST_F(SelectionTest, HubWrapsTheBackendItsVariableNames) {
    setenv("ZEMBREL_TERMINAL", "hub", 1);
    const std::string missing =
        "ZEMBREL_TERMINAL=hub requires ZEMBREL_HUB_BACKEND to name the inner terminal backend ('tmux' or 'cmux').";
    EXPECT_EQ(failure(), missing);
    // Here an empty value is treated like an unset one, unlike an empty ZEMBREL_TERMINAL.
    setenv("ZEMBREL_HUB_BACKEND", "", 1);
    EXPECT_EQ(failure(), missing);

    setenv("ZEMBREL_HUB_BACKEND", "cmux", 1);
    EXPECT_EQ(select(), "hub(cmux)");
    setenv("ZEMBREL_HUB_BACKEND", "tmux", 1);
    // The inner tmux is built with the same settings as a direct one.
    EXPECT_EQ(select(), "hub(tmux[iterm2,-,5])");
    setenv("ZEMBREL_HUB_BACKEND", "gui", 1);
    EXPECT_EQ(select("hub"), "hub(gui)");

    // A hub within a hub gets its own message, separate from that for an unknown name.
    setenv("ZEMBREL_HUB_BACKEND", "hub", 1);
    EXPECT_EQ(failure(), "ZEMBREL_HUB_BACKEND must name 'tmux' or 'cmux', not 'hub'");
    setenv("ZEMBREL_HUB_BACKEND", "TMUX", 1);
    EXPECT_EQ(failure(), "Unknown terminal backend 'TMUX'. Known backends: tmux, cmux");
}

TEST_F(SelectionTest, ARequestNamesTheHubsInnerBackendAndTheServerEnvironmentOverTheVariables) {
    // The build's own choice wins over what the process inherited.
    setenv("ZEMBREL_TERMINAL", "cmux", 1);
    // Both variables disagree with the request below, so its result cannot have come from them.
    setenv("ZEMBREL_HUB_BACKEND", "cmux", 1);
    const std::map<std::string, std::string> handed{{"ZEMBREL_AGENT", "codex"}, {"ZEMBREL_TERMINAL", "hub"}};
    EXPECT_EQ(describe(*select_backend({.name = "hub", .hub_backend = "tmux", .server_environment = handed}, factory)),
              "hub(tmux[iterm2,-,5])");
    // The map reaches the tmux settings unchanged, including its own ZEMBREL_TERMINAL entry.
    EXPECT_EQ(server_environment, handed);

    // Without a name or an inner backend, the request falls back on the variables.
    setenv("ZEMBREL_TERMINAL", "hub", 1);
    EXPECT_EQ(describe(*select_backend({}, factory)), "hub(cmux)");
    // Each field falls back separately: the name comes from the variable and the inner backend
    // from the request.
    EXPECT_EQ(describe(*select_backend({.hub_backend = "tmux"}, factory)), "hub(tmux[iterm2,-,5])");
    // The latest tmux was made without a handed environment, so the recorded map was replaced by
    // an empty one.
    EXPECT_TRUE(server_environment.empty());
    try {
        select_backend({.name = "hub", .hub_backend = "hub"}, factory);
        ADD_FAILURE() << "a hub over a hub was made";
    } catch (const InvalidValue& error) {
        // The message speaks of the variable even though the value came from the request.
        EXPECT_STREQ(error.what(), "ZEMBREL_HUB_BACKEND must name 'tmux' or 'cmux', not 'hub'");
    }
}

TEST_F(SelectionTest, ABackendMissingFromTheBuildSaysHowToChooseAnother) {
    // Does what failure does, but for BackendUnavailableError, so an error of the wrong type
    // escapes and fails the test.
    const auto missing = [this](const std::optional<std::string>& name) -> std::string {
        try {
            select(name);
        } catch (const BackendUnavailableError& error) {
            return error.what();
        }
        return "(no error)";
    };
    // An empty function in the factory is how a backend is marked as absent from the build.
    factory.make_cmux = {};
    factory.make_hub = {};
    EXPECT_EQ(missing(std::nullopt),
              "No cmux backend in this build; choose the tmux backend with --tmux, ZEMBREL_TERMINAL=tmux or 'zembrel "
              "config set terminal.backend tmux'");
    // The inner backend is available, so the missing hub is what gets reported.
    setenv("ZEMBREL_HUB_BACKEND", "tmux", 1);
    EXPECT_EQ(missing("hub"), "No hub backend in this build; run without --hub (ZEMBREL_TERMINAL=hub asks for it too)");
    factory.make_tmux = {};
    EXPECT_EQ(missing("tmux"), "No tmux backend in this build");
}

TEST_F(SelectionTest, ConfigurationErrorsPassThroughAndEveryCallMakesANewBackend) {
    factory.load_terminal_backend = [] () -> std::string {
        throw InvalidValue("Unknown terminal backend 'hub' in '/c.toml'. Known backends: cmux, tmux");
    };
    // The reader's own message arrives unchanged, with the file name it contains.
    EXPECT_EQ(failure(), "Unknown terminal backend 'hub' in '/c.toml'. Known backends: cmux, tmux");

    // Both results are alive during the comparison, so different addresses prove different
    // objects.
    EXPECT_NE(get_backend("cmux", factory), get_backend("cmux", factory));
}

}  // namespace
}  // namespace zembrel::backends
