// The MCP server's reading of its request stream: a line over the bound is answered with an error
// and dropped as it arrives, and the server goes on with the next line.
#include "zembrel/mcp/server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::mcp {
namespace {

using OrderedJson = nlohmann::ordered_json;

class ServerLinesTest : public testing::SandboxTest {
protected:
    // Serves `input` written in chunks of `chunk` bytes, the input then closed; the answers.
    std::vector<OrderedJson> serve_input(const std::string& input, std::size_t max_line, std::size_t chunk) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        std::thread server([&] {
            serve({.root = (sandbox.root() / "p").string(), .instance = "w1", .pid = 1, .in_fd = in[0], .out_fd = out[1],
                   .max_line_bytes = max_line});
            ::close(out[1]);
        });
        std::thread writer([&] {
            for (std::size_t at = 0; at < input.size(); at += chunk) {
                files::write_all(in[1], std::string_view(input).substr(at, chunk), "<pipe>");
            }
            ::close(in[1]);
        });
        std::string answers;
        char buffer[4096];
        for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) answers.append(buffer, static_cast<std::size_t>(got));
        writer.join();
        server.join();
        ::close(in[0]);
        ::close(out[0]);
        std::vector<OrderedJson> messages;
        for (const std::string& line : pyfmt::splitlines(answers)) messages.push_back(OrderedJson::parse(line));
        return messages;
    }

    const testing::LogCapture logs;
};

TEST_F(ServerLinesTest, ALineOverTheBoundIsAnsweredWithAnErrorAndTheNextOneServed) {
    const std::string ping = R"({"jsonrpc": "2.0", "id": 7, "method": "ping"})";
    // Over the bound in one read, over it across many reads (never held whole), at the end of
    // input without a line feed; a line of exactly the bound passes.
    struct Case {
        const char* name;
        std::string input;
        std::size_t chunk;
        std::vector<int> ids;  // the answers' ids in order; 0 for the error (id null)
    };
    const std::string big(5000, 'x');
    const std::string exact = R"({"jsonrpc": "2.0", "id": 8, "method": "ping", "pad": ")" +
                              std::string(1024 - 56, 'y') + "\"}";
    ASSERT_EQ(exact.size(), 1024u);
    const std::vector<Case> cases{
        {"one read", big + "\n" + ping + "\n", 65536, {0, 7}},
        {"many reads", big + big + "\n" + ping + "\n", 100, {0, 7}},
        {"ping first, long last line unterminated", ping + "\n" + big, 333, {7, 0}},
        {"exactly the bound", exact + "\n" + ping + "\n", 512, {8, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<OrderedJson> answers = serve_input(c.input, 1024, c.chunk);
        ASSERT_EQ(answers.size(), c.ids.size());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (c.ids[i] == 0) {
                EXPECT_TRUE(answers[i]["id"].is_null()) << answers[i].dump();
                EXPECT_EQ(answers[i]["error"]["code"], INVALID_REQUEST);
                EXPECT_EQ(answers[i]["error"]["message"], "Request line over 1024 bytes - not read");
            } else {
                EXPECT_EQ(answers[i]["id"], c.ids[i]) << answers[i].dump();
                EXPECT_TRUE(answers[i].contains("result")) << answers[i].dump();
            }
        }
    }
    EXPECT_EQ(MAX_LINE_BYTES, 16u << 20);
}

}  // namespace
}  // namespace zembrel::mcp
