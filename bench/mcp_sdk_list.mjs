// list_recordings through the official MCP SDK's client, side by side: the
// real `parlox mcp`, and a minimal server written with the same SDK that
// reads every recording.json of the store in full on each call (the peer).
// The calls alternate between the two; the medians of each are reported as
// one JSON object on standard output.
//   node mcp_sdk_list.mjs <sdk-dir> <parlox> <recordings-root> <rounds>
// PARLOX_BENCH_ENV: the environment of `parlox mcp` (its recordings folder
// is <recordings-root>).
// The peer itself: node mcp_sdk_list.mjs --serve <sdk-dir> <recordings-root>
import { createRequire } from "node:module";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { performance } from "node:perf_hooks";

const here = fileURLToPath(import.meta.url);

if (process.argv[2] === "--serve") {
  const [sdkDir, root] = process.argv.slice(3);
  const require = createRequire(path.join(sdkDir, "package.json"));
  const { McpServer } = require("@modelcontextprotocol/sdk/server/mcp.js");
  const { StdioServerTransport } = require("@modelcontextprotocol/sdk/server/stdio.js");
  const server = new McpServer({ name: "minimal", version: "1.0.0" });
  server.registerTool("list_recordings", { description: "The newest 20 recordings." }, async () => {
    // Synchronous reads: the quickest way node has for this many small files.
    const records = [];
    for (const entry of readdirSync(root, { withFileTypes: true })) {
      if (!entry.isDirectory()) continue;
      try {
        records.push(JSON.parse(readFileSync(path.join(root, entry.name, "recording.json"), "utf8")));
      } catch {
        // not a recording
      }
    }
    records.sort((a, b) => Date.parse(b.started_at) - Date.parse(a.started_at));
    const recordings = records.slice(0, 20).map((r) => {
      const spoken = new Set(r.segments.map((s) => s.speaker));
      return {
        id: r.id,
        title: r.title ?? `Recording ${r.started_at}`,
        started_at: r.started_at,
        duration_s: r.ended_at ? Math.floor((Date.parse(r.ended_at) - Date.parse(r.started_at)) / 1000) : null,
        status: r.status,
        speakers: r.speakers.filter((s) => spoken.has(s.id)).map((s) => s.name),
        has_summary: r.summary != null && r.summary !== "Too short to summarize.",
      };
    });
    const result = { recordings, more: records.length > 20 };
    return { content: [{ type: "text", text: JSON.stringify(result) }], structuredContent: result };
  });
  await server.connect(new StdioServerTransport());
} else {
  const [sdkDir, parlox, root, roundsText] = process.argv.slice(2);
  const rounds = Number(roundsText);
  const require = createRequire(path.join(sdkDir, "package.json"));
  const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
  const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

  async function connect(command, args, env) {
    const client = new Client({ name: "parlox-bench", version: "1.0.0" });
    await client.connect(new StdioClientTransport({ command, args, env, stderr: "inherit" }));
    return client;
  }
  const servers = {
    parlox: await connect(parlox, ["mcp"], JSON.parse(process.env.PARLOX_BENCH_ENV)),
    sdk: await connect(process.execPath, [here, "--serve", sdkDir, root], { PATH: process.env.PATH ?? "/usr/bin:/bin" }),
  };
  // Neither client lists the tools first, so neither validates the results
  // against an output schema: the same work on the client's side.
  const times = { parlox: [], sdk: [] };
  const first = {};
  for (let round = 0; round <= rounds; ++round) {
    for (const [name, client] of Object.entries(servers)) {
      const start = performance.now();
      const result = await client.callTool({ name: "list_recordings", arguments: {} });
      const ms = performance.now() - start;
      if (result.isError || result.structuredContent.recordings.length !== 20) {
        throw new Error(`${name}: ${JSON.stringify(result).slice(0, 400)}`);
      }
      // The first call of each reads every header cold; the rest are timed.
      if (round === 0) first[name] = ms;
      else times[name].push(ms);
    }
  }
  const median = (list) => {
    const sorted = [...list].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  };
  const report = {
    rounds,
    parlox_ms: median(times.parlox),
    sdk_ms: median(times.sdk),
    parlox_first_ms: first.parlox,
    sdk_first_ms: first.sdk,
  };
  report.ratio = report.parlox_ms / report.sdk_ms;
  report.first_ratio = report.parlox_first_ms / report.sdk_first_ms;
  for (const client of Object.values(servers)) await client.close();
  process.stdout.write(JSON.stringify(report));
}
