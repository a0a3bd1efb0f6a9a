// The official MCP SDK client talking to `zembrel mcp` over standard input and output, as an
// agent's MCP client does: initialize, list the tools, follow an empty workspace, then dispatch
// a role with progress asked for. Prints what it saw as one JSON line.
//   node mcp_sdk_client.cjs <sdk dir> <zembrel executable> <role> <prompt>
"use strict";
const { createRequire } = require("module");

const [sdkDir, program, role, prompt] = process.argv.slice(2);
const sdk = createRequire(sdkDir + "/package.json");
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = sdk("@modelcontextprotocol/sdk/client/stdio.js");

async function main() {
  const transport = new StdioClientTransport({
    command: program,
    args: ["zembrel", "mcp"],
    env: process.env,
    stderr: "inherit",
  });
  const client = new Client({ name: "zembrel-test", version: "1.0.0" });
  await client.connect(transport);
  const seen = { server: client.getServerVersion() };
  seen.tools = (await client.listTools()).tools.map((tool) => tool.name);
  seen.follow = (await client.callTool({ name: "follow", arguments: {} })).content[0].text;
  const progress = [];
  const dispatched = await client.callTool({ name: "dispatch", arguments: { role, prompt } }, undefined, {
    onprogress: (update) => progress.push(update),
    timeout: 120000,
  });
  seen.progress = progress;
  seen.dispatch = dispatched.content[0].text;
  console.log(JSON.stringify(seen));
  await client.close();
}

main().catch((error) => {
  console.error(String(error && error.stack ? error.stack : error));
  process.exit(1);
});
