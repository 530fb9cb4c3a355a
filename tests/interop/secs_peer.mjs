// Third-party SECS peer for the interoperability tests: drives one secs4js
// communicator (HSMS or SECS-I over TCP, active or passive) or, in the raw
// role, a bare TCP connection that writes HSMS frames built with secs4js's
// own encoder, so that frames can go out before Select.
//
// Command line (all "--key value" except the flags):
//   --proto hsms|secs1   --role active|passive|raw   --port N (passive: 0 = any)
//   --host ADDR          --device N                  --equip  --master
//   --t3 S               --reply echo|silent         --linktest MS
//
// Reports, one line each on stdout:
//   LISTENING <port>       passive side bound (the port it got)
//   CONNECTED | SELECTED | DESELECTED | DISCONNECTED
//   RECV S<s>F<f> <W|-> dev=<id> sb=<sysbytes> len=<n> sum=<byte sum>
//   REPLIED S<s>F<f> sb=<sysbytes>                  answer to a received primary
//   REPLY S<s>F<f> dev=.. sb=.. len=.. sum=..       answer to a SEND command
//   SENT S<s>F<f>                                   a SEND without W went out
//   SEND-ERROR <text>                               a SEND failed (T3, not selected)
//   FRAME stype=<n> byte2=<n> byte3=<n> dev=<id> sb=<sysbytes> len=<n>   (raw role)
//   ERROR <text>
//   DONE                                            the QUIT command has closed everything
//
// Commands, one per line on stdin:
//   SEND <s> <f> <W|-> [bin <n>]    send a primary, body empty or B[n] of bytes i & 0xFF
//   RAWDATA <s> <f> <W|-> <sb>      raw role: write a data frame
//   RAWSELECT <sb>                  raw role: write a Select.req
//   QUIT                            close and end
import net from "node:net";
import readline from "node:readline";
import {
  A,
  B,
  L,
  HsmsActiveCommunicator,
  HsmsPassiveCommunicator,
  HsmsMessage,
  Secs1OnTcpIpActiveCommunicator,
  Secs1OnTcpIpPassiveCommunicator,
} from "secs4js";

function parseArgs(argv) {
  const opts = {
    proto: "hsms",
    role: "passive",
    host: "127.0.0.1",
    port: 0,
    device: 1,
    equip: false,
    master: false,
    t3: 45,
    reply: "echo",
    linktest: 60000,
  };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, "");
    if (key === "equip" || key === "master") {
      opts[key] = true;
    } else if (key in opts && i + 1 < argv.length) {
      const value = argv[++i];
      opts[key] = typeof opts[key] === "number" ? Number(value) : value;
    } else {
      throw new Error(`bad argument ${argv[i]}`);
    }
  }
  return opts;
}

function say(line) {
  process.stdout.write(`${line}\n`);
}

function bodyBytes(item) {
  return item ? item.toBuffer() : Buffer.alloc(0);
}

function byteSum(buffer) {
  let sum = 0;
  for (const b of buffer) sum = (sum + b) >>> 0;
  return sum;
}

function describe(msg) {
  const bytes = bodyBytes(msg.body);
  return `dev=${msg.deviceId} sb=${msg.systemBytes >>> 0} len=${bytes.length} sum=${byteSum(bytes)}`;
}

function binaryBody(n) {
  const data = Buffer.alloc(n);
  for (let i = 0; i < n; i++) data[i] = i & 0xff;
  return B(data);
}

const opts = parseArgs(process.argv.slice(2));

function makeCommunicator() {
  const common = {
    ip: opts.host,
    port: opts.port,
    deviceId: opts.device,
    isEquip: opts.equip,
    timeoutT3: opts.t3,
    timeoutT5: 1,
    timeoutT6: 5,
    timeoutT7: 10,
    timeoutT8: 5,
  };
  if (opts.proto === "hsms") {
    if (opts.role === "active") return new HsmsActiveCommunicator({ ...common, linkTestInterval: opts.linktest });
    return new HsmsPassiveCommunicator(common);
  }
  const secs1 = { ...common, isMaster: opts.master, timeoutT1: 0.5, timeoutT2: 2, timeoutT4: 5, retry: 3 };
  if (opts.role === "active") return new Secs1OnTcpIpActiveCommunicator(secs1);
  return new Secs1OnTcpIpPassiveCommunicator(secs1);
}

// The answer this peer gives to a received primary with the W-bit.
async function answer(comm, msg) {
  if (opts.reply !== "echo" || !msg.wBit) return;
  let body = msg.body;
  if (msg.stream === 1 && msg.func === 1) body = L(A("SECS4JS"), A("0.4.7"));
  if (msg.stream === 1 && msg.func === 13) body = L(B(Buffer.from([0])), L(A("SECS4JS"), A("0.4.7")));
  await comm.reply(msg, msg.stream, msg.func + 1, body);
  say(`REPLIED S${msg.stream}F${msg.func + 1} sb=${msg.systemBytes >>> 0}`);
}

async function runCommunicator() {
  const comm = makeCommunicator();
  comm.on("connected", () => say("CONNECTED"));
  comm.on("selected", () => say("SELECTED"));
  comm.on("deselected", () => say("DESELECTED"));
  comm.on("disconnected", () => say("DISCONNECTED"));
  comm.on("error", (err) => say(`ERROR ${err.message}`));
  comm.on("message", (msg) => {
    say(`RECV S${msg.stream}F${msg.func} ${msg.wBit ? "W" : "-"} ${describe(msg)}`);
    answer(comm, msg).catch((err) => say(`ERROR reply: ${err.message}`));
  });

  const send = async (stream, func, wbit, body) => {
    try {
      const reply = await comm.send(stream, func, wbit, body);
      if (reply) say(`REPLY S${reply.stream}F${reply.func} ${describe(reply)}`);
      else say(`SENT S${stream}F${func}`);
    } catch (err) {
      say(`SEND-ERROR ${err.message}`);
    }
  };

  if (opts.role === "passive") {
    await comm.open();
    say(`LISTENING ${comm.server.address().port}`);
  } else {
    // Resolves on the first TCP connection; a refused attempt is retried by
    // the communicator every T5.
    comm.open().catch((err) => say(`ERROR open: ${err.message}`));
  }

  return {
    command(words) {
      if (words[0] === "SEND") {
        const body = words[4] === "bin" ? binaryBody(Number(words[5])) : null;
        send(Number(words[1]), Number(words[2]), words[3] === "W", body);
        return true;
      }
      return false;
    },
    close: () => comm.close(),
  };
}

// Raw role: one TCP connection, frames in and out as they are.
async function runRaw() {
  const socket = net.connect({ host: opts.host, port: opts.port });
  socket.setNoDelay(true);
  let pending = Buffer.alloc(0);
  let closed = false;
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  say("CONNECTED");
  socket.on("error", (err) => say(`ERROR ${err.message}`));
  socket.on("close", () => {
    closed = true;
    say("DISCONNECTED");
  });
  socket.on("data", (data) => {
    pending = Buffer.concat([pending, data]);
    while (pending.length >= 4) {
      const length = pending.readUInt32BE(0);
      if (pending.length < 4 + length) break;
      const frame = pending.subarray(0, 4 + length);
      pending = pending.subarray(4 + length);
      const h = frame.subarray(4, 14);
      say(
        `FRAME stype=${h[5]} byte2=${h[2]} byte3=${h[3]} dev=${h.readUInt16BE(0)} ` +
          `sb=${h.readUInt32BE(6)} len=${length - 10}`,
      );
    }
  });
  const write = (msg) => {
    if (!closed) socket.write(msg.toBuffer());
  };
  return {
    command(words) {
      if (words[0] === "RAWDATA") {
        const sb = Number(words[4]);
        write(new HsmsMessage(Number(words[1]), Number(words[2]), words[3] === "W", null, sb, opts.device, 0, 0));
        return true;
      }
      if (words[0] === "RAWSELECT") {
        write(HsmsMessage.selectReq(Number(words[1])));
        return true;
      }
      return false;
    },
    close: async () => {
      socket.destroy();
    },
  };
}

async function main() {
  const peer = opts.role === "raw" ? await runRaw() : await runCommunicator();
  const input = readline.createInterface({ input: process.stdin });
  let quitting = false;
  const quit = async () => {
    if (quitting) return;
    quitting = true;
    try {
      await peer.close();
    } catch (err) {
      say(`ERROR close: ${err.message}`);
    }
    say("DONE");
    process.exit(0);
  };
  input.on("line", (line) => {
    const words = line.trim().split(/\s+/);
    if (words[0] === "QUIT") quit();
    else if (!peer.command(words)) say(`ERROR unknown command ${line.trim()}`);
  });
  // The test closing our stdin (or dying) ends the peer too.
  input.on("close", quit);
}

main().catch((err) => {
  say(`ERROR ${err.message}`);
  process.exit(1);
});
