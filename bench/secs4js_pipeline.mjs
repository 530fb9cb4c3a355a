// The pipelined round of the two-process benchmark, run by the third-party
// Node.js SECS library secs4js on both sides, for a side-by-side figure: two
// processes on 127.0.0.1, the host keeping `window` S6F11 W of 10 U4 items
// outstanding, the equipment answering each with S6F12 <B 0>.
//
//   node bench/secs4js_pipeline.mjs equip            -> prints "LISTENING <port>"
//   node bench/secs4js_pipeline.mjs host <port> <messages> [window]
//                                                     -> prints "MESSAGES_PER_SECOND <n>"
//
// secs4js is the one the interoperability tests install under
// tests/interop/node_modules. Not part of the test run.
const lib = await import(new URL("../tests/interop/node_modules/secs4js/lib/index.js", import.meta.url));
const { B, L, U4, HsmsActiveCommunicator, HsmsPassiveCommunicator } = lib;

const common = {
  ip: "127.0.0.1",
  deviceId: 1,
  timeoutT3: 45,
  timeoutT5: 1,
  timeoutT6: 5,
  timeoutT7: 10,
  timeoutT8: 5,
};

async function equip() {
  const comm = new HsmsPassiveCommunicator({ ...common, port: 0, isEquip: true });
  comm.on("message", (msg) => {
    if (msg.wBit) comm.reply(msg, msg.stream, msg.func + 1, B(Buffer.from([0]))).catch(() => {});
  });
  await comm.open();
  process.stdout.write(`LISTENING ${comm.server.address().port}\n`);
  // Ends with its stdin (the benchmark closes it).
  process.stdin.resume();
  process.stdin.on("end", () => comm.close().finally(() => process.exit(0)));
}

async function host(port, total, window) {
  const comm = new HsmsActiveCommunicator({ ...common, port, isEquip: false, linkTestInterval: 600000 });
  const selected = new Promise((resolve) => comm.on("selected", resolve));
  comm.open().catch(() => {});
  await selected;
  const values = [];
  for (let i = 0; i < 10; i++) values.push((i * 2654435761) >>> 0);
  const body = L(U4(...values));
  // A short warm-up, then the measured run.
  for (let i = 0; i < 200; i++) await comm.send(6, 11, true, body);
  let sent = 0;
  let answered = 0;
  const start = process.hrtime.bigint();
  await new Promise((resolve, reject) => {
    const next = () => {
      if (sent >= total) return;
      ++sent;
      comm.send(6, 11, true, body).then(() => {
        if (++answered === total) resolve();
        else next();
      }, reject);
    };
    for (let i = 0; i < window; i++) next();
  });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(`MESSAGES_PER_SECOND ${Math.round(total / seconds)}\n`);
  await comm.close();
  process.exit(0);
}

const [role, ...args] = process.argv.slice(2);
if (role === "equip") {
  await equip();
} else if (role === "host") {
  await host(Number(args[0]), Number(args[1] ?? 4000), Number(args[2] ?? 16));
} else {
  process.stderr.write("usage: secs4js_pipeline.mjs equip | host <port> <messages> [window]\n");
  process.exit(2);
}
