// The official MCP SDK's client against `parlox mcp`: it connects, lists the
// tools, makes the calls it is given and reports what it saw as one JSON
// object on standard output, for the C++ test to judge. The SDK checks each
// structured result against the tool's outputSchema on its own.
//   node sdk_client.mjs <sdk-dir> <parlox>
// PARLOX_TEST_ENV: the child's environment; PARLOX_TEST_CALLS: [{name, arguments}],
// where an entry {write: {path, text}} replaces that file through a rename
// and {remove: path} deletes a folder, between the calls;
// PARLOX_TEST_SLOW: {env, records: [{fifo, id}]} for a second session whose
// records are FIFOs that nothing writes (no second session without it): the
// calls must answer without waiting on them.
import { createRequire } from "node:module";
import { rename, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { isDeepStrictEqual } from "node:util";

const [sdkDir, parlox] = process.argv.slice(2);
const require = createRequire(path.join(sdkDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { McpError } = require("@modelcontextprotocol/sdk/types.js");

async function connect(env) {
  const transport = new StdioClientTransport({ command: parlox, args: ["mcp"], env, stderr: "pipe" });
  const stderr = [];
  transport.stderr.on("data", (chunk) => stderr.push(chunk.toString()));
  const client = new Client({ name: "parlox-tests", version: "1.0.0" });
  await client.connect(transport);
  return { client, stderr };
}

async function call(client, c) {
  try {
    const result = await client.callTool({ name: c.name, arguments: c.arguments });
    const text = result.content.length === 1 && result.content[0].type === "text" ? result.content[0].text : null;
    let textIsRecord = false;
    if (text !== null && result.structuredContent !== undefined) {
      textIsRecord = isDeepStrictEqual(JSON.parse(text), result.structuredContent);
    }
    return { result, textIsRecord };
  } catch (e) {
    return { error: { mcp: e instanceof McpError, code: e.code, message: e.message } };
  }
}

const report = {};
{
  const { client, stderr } = await connect(JSON.parse(process.env.PARLOX_TEST_ENV));
  report.serverVersion = client.getServerVersion();
  report.capabilities = client.getServerCapabilities();
  report.instructions = client.getInstructions();
  report.tools = (await client.listTools()).tools;
  report.calls = [];
  for (const c of JSON.parse(process.env.PARLOX_TEST_CALLS)) {
    if (c.write) {
      await writeFile(c.write.path + ".tmp", c.write.text);
      await rename(c.write.path + ".tmp", c.write.path);
      report.calls.push({ written: c.write.path });
    } else if (c.remove) {
      await rm(c.remove, { recursive: true });
      report.calls.push({ removed: c.remove });
    } else {
      report.calls.push(await call(client, c));
    }
  }
  await client.close();
  report.stderr = stderr.join("");
}
if (process.env.PARLOX_TEST_SLOW) {
  const slow = JSON.parse(process.env.PARLOX_TEST_SLOW);
  const { client, stderr } = await connect(slow.env);
  const order = [];
  const pending = slow.records.map((r) =>
    call(client, { name: "get_recording", arguments: { id: r.id } }).then((answer) => {
      order.push(r.id);
      return answer;
    }),
  );
  report.slow = { answers: await Promise.all(pending), order };
  await client.close();
  report.slowStderr = stderr.join("");
}
process.stdout.write(JSON.stringify(report));
