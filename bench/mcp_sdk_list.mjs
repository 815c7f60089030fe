// MCP tool calls through the official SDK's client, side by side: the real
// `parlox mcp`, and a minimal server written with the same SDK that reads
// every recording.json it needs in full on each call (the peer).
//   node mcp_sdk_list.mjs <sdk-dir> <parlox> <recordings-root> <rounds> <sessions> [tool ...]
// Tools: list (list_recordings), search (search_transcripts of a phrase no
// record holds), get (get_recording of the recording "large"); list alone
// when none is named.
// First calls: <sessions> fresh pairs of servers, each timed on its first
// call of the first tool named, the pair's order alternating. Later calls:
// one more pair, every tool called <rounds> times after one untimed call,
// the servers in turns. Medians go to standard output as one JSON object:
// <tool>_parlox_ms, <tool>_sdk_ms, <tool>_ratio, and for the first tool
// <tool>_parlox_first_ms, <tool>_sdk_first_ms, <tool>_first_ratio.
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
  const { z } = require("zod");
  const server = new McpServer({ name: "minimal", version: "1.0.0" });
  const answer = (result) => ({ content: [{ type: "text", text: JSON.stringify(result) }], structuredContent: result });
  // Every record, newest first. Synchronous reads: the quickest way node has
  // for this many small files.
  const readAll = () => {
    const records = [];
    for (const entry of readdirSync(root, { withFileTypes: true })) {
      if (!entry.isDirectory()) continue;
      try {
        records.push(JSON.parse(readFileSync(path.join(root, entry.name, "recording.json"), "utf8")));
      } catch {
        // not a recording
      }
    }
    return records.sort((a, b) => Date.parse(b.started_at) - Date.parse(a.started_at));
  };
  const titleOf = (r) => r.title ?? `Recording ${r.started_at}`;
  const durationOf = (r) => (r.ended_at ? Math.floor((Date.parse(r.ended_at) - Date.parse(r.started_at)) / 1000) : null);
  const summaryOf = (r) => (r.summary != null && r.summary !== "Too short to summarize." ? r.summary : null);

  server.registerTool("list_recordings", { description: "The newest 20 recordings." }, async () => {
    const records = readAll();
    const recordings = records.slice(0, 20).map((r) => {
      const spoken = new Set(r.segments.map((s) => s.speaker));
      return {
        id: r.id,
        title: titleOf(r),
        started_at: r.started_at,
        duration_s: durationOf(r),
        status: r.status,
        speakers: r.speakers.filter((s) => spoken.has(s.id)).map((s) => s.name),
        has_summary: summaryOf(r) != null,
      };
    });
    return answer({ recordings, more: records.length > 20 });
  });

  server.registerTool(
    "search_transcripts",
    { description: "Words in titles, summaries and transcripts.", inputSchema: { query: z.string() } },
    async ({ query }) => {
      const words = query.toLowerCase();
      const hits = [];
      const hit = (r, field, snippet, more) => hits.push({ id: r.id, title: titleOf(r), started_at: r.started_at, field, snippet, ...more });
      for (const r of readAll()) {
        const title = titleOf(r);
        if (title.toLowerCase().includes(words)) hit(r, "title", title);
        const summary = summaryOf(r);
        if (summary != null && summary.toLowerCase().includes(words)) hit(r, "summary", summary);
        r.segments.forEach((s, offset) => {
          if (s.text.toLowerCase().includes(words)) hit(r, "transcript", s.text, { speaker: s.speaker, offset });
        });
        if (hits.length >= 20) break;
      }
      return answer({ hits: hits.slice(0, 20), truncated: hits.length > 20 });
    },
  );

  server.registerTool(
    "get_recording",
    { description: "One recording's details.", inputSchema: { id: z.string() } },
    async ({ id }) => {
      const folder = path.join(root, path.basename(id));
      const r = JSON.parse(readFileSync(path.join(folder, "recording.json"), "utf8"));
      return answer({
        id: r.id,
        title: titleOf(r),
        status: r.status,
        started_at: r.started_at,
        ended_at: r.ended_at,
        duration_s: durationOf(r),
        speakers: r.speakers.map((s) => ({ id: s.id, name: s.name, source: s.source })),
        participants: r.participants,
        summary: summaryOf(r),
        transcript_lines: r.segments.length,
        files: { dir: folder, recording_json: path.join(folder, "recording.json") },
      });
    },
  );
  await server.connect(new StdioServerTransport());
} else {
  const [sdkDir, parlox, root, roundsText, sessionsText, ...named] = process.argv.slice(2);
  const rounds = Number(roundsText);
  const sessions = Number(sessionsText);
  const require = createRequire(path.join(sdkDir, "package.json"));
  const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
  const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

  // Each call with what tells a whole answer of either server.
  const tools = {
    list: {
      name: "list_recordings",
      arguments: {},
      whole: (r) => r.structuredContent.recordings.length === 20 && r.structuredContent.more === true,
    },
    search: {
      name: "search_transcripts",
      arguments: { query: "the notes before monday" },
      whole: (r) => r.structuredContent.hits.length === 0,
    },
    get: {
      name: "get_recording",
      arguments: { id: "large" },
      whole: (r) => r.structuredContent.id === "large" && r.structuredContent.transcript_lines > 0,
    },
  };
  const chosen = named.length ? named : ["list"];
  for (const t of chosen) if (!tools[t]) throw new Error(`unknown tool ${t}`);

  async function connect(command, args, env) {
    const client = new Client({ name: "parlox-bench", version: "1.0.0" });
    await client.connect(new StdioClientTransport({ command, args, env, stderr: "inherit" }));
    return client;
  }
  const pair = async () => ({
    parlox: await connect(parlox, ["mcp"], JSON.parse(process.env.PARLOX_BENCH_ENV)),
    sdk: await connect(process.execPath, [here, "--serve", sdkDir, root], { PATH: process.env.PATH ?? "/usr/bin:/bin" }),
  });
  // Neither client lists the tools first, so neither validates the results
  // against an output schema: the same work on the client's side.
  const timed = async (server, client, tool) => {
    const start = performance.now();
    const result = await client.callTool({ name: tool.name, arguments: tool.arguments });
    const ms = performance.now() - start;
    if (result.isError || !tool.whole(result)) throw new Error(`${server}: ${JSON.stringify(result).slice(0, 400)}`);
    return ms;
  };
  const median = (list) => {
    const sorted = [...list].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  };
  const report = { rounds, sessions };

  // The first call of a session reads every record cold for its server.
  const first = { parlox: [], sdk: [] };
  for (let session = 0; session < sessions; ++session) {
    const servers = await pair();
    const order = session % 2 ? ["sdk", "parlox"] : ["parlox", "sdk"];
    for (const name of order) first[name].push(await timed(name, servers[name], tools[chosen[0]]));
    for (const client of Object.values(servers)) await client.close();
  }
  if (sessions > 0) {
    const key = chosen[0];
    report[`${key}_parlox_first_ms`] = median(first.parlox);
    report[`${key}_sdk_first_ms`] = median(first.sdk);
    report[`${key}_first_ratio`] = report[`${key}_parlox_first_ms`] / report[`${key}_sdk_first_ms`];
  }

  const servers = await pair();
  for (const key of chosen) {
    const times = { parlox: [], sdk: [] };
    for (let round = 0; round <= rounds; ++round) {
      for (const [name, client] of Object.entries(servers)) {
        const ms = await timed(name, client, tools[key]);
        if (round > 0) times[name].push(ms);
      }
    }
    report[`${key}_parlox_ms`] = median(times.parlox);
    report[`${key}_sdk_ms`] = median(times.sdk);
    report[`${key}_ratio`] = report[`${key}_parlox_ms`] / report[`${key}_sdk_ms`];
  }
  for (const client of Object.values(servers)) await client.close();
  process.stdout.write(JSON.stringify(report));
}
