// Runs the KWin placement script (path in argv[2]) against fake `workspace`
// objects, one case at a time, and checks where each window ends up.
// Exit status 0 and "all cases passed" when every case holds.
"use strict";
const fs = require("fs");
const vm = require("vm");
const assert = require("assert");

const script = fs.readFileSync(process.argv[2], "utf8");

const rect = (x, y, width, height) => ({ x, y, width, height });

// A window whose frameGeometry behaves like KWin's value type: reading gives
// a copy, only assigning the property moves the window.
function makeWindow(cls, geometry) {
  let g = { ...geometry };
  const w = { resourceClass: cls, assigned: 0 };
  Object.defineProperty(w, "frameGeometry", {
    get: () => ({ ...g }),
    set: (v) => {
      g = { x: v.x, y: v.y, width: v.width, height: v.height };
      w.assigned++;
    },
  });
  w.geometry = () => g;
  return w;
}

// kind "6": windowList() and outputs; "5": clientList() and screens;
// "5-bare": clientList() only (KWin 5.27 has no outputs list).
function makeWorkspace({ cursor, outputs = [], windows, kind = "6", throwOnOutputs = false }) {
  const ws = { cursorPos: { x: cursor[0], y: cursor[1] } };
  const list = () => windows;
  const outs = outputs.map((r) => ({ geometry: rect(...r) }));
  if (kind === "6") {
    ws.windowList = list;
    ws.clientList = () => {
      throw new Error("clientList used although windowList exists");
    };
    if (throwOnOutputs) {
      Object.defineProperty(ws, "outputs", {
        get: () => {
          throw new Error("outputs unavailable");
        },
      });
    } else {
      ws.outputs = outs;
    }
  } else {
    ws.clientList = list;
    if (kind === "5") ws.screens = outs;
  }
  return ws;
}

function place(setup) {
  const workspace = makeWorkspace(setup);
  vm.runInNewContext(script, { workspace });
}

const FHD = [0, 0, 1920, 1080];
const SIDE = [1920, 0, 1280, 1024];
let failures = 0;
function check(name, fn) {
  try {
    fn();
    console.log("ok   " + name);
  } catch (e) {
    failures++;
    console.log("FAIL " + name + "\n     " + e.message.split("\n").join("\n     "));
  }
}
function at(setup, windowRect, expected) {
  const w = makeWindow("wendlow", rect(...windowRect));
  place({ ...setup, windows: [w] });
  assert.deepStrictEqual(w.geometry(), rect(...expected));
  assert.strictEqual(w.assigned, 1);
}

check("offset inside the output", () => at({ cursor: [500, 400], outputs: [FHD] }, [7, 7, 400, 300], [476, 388, 400, 300]));
check("cursor 10 px from the bottom-right corner", () =>
  at({ cursor: [1910, 1070], outputs: [FHD] }, [0, 0, 400, 300], [1520, 780, 400, 300]));
check("near the top-left corner raised to the corner", () =>
  at({ cursor: [5, 3], outputs: [FHD] }, [900, 900, 400, 300], [0, 0, 400, 300]));
check("second output: clamped to its rectangle", () =>
  at({ cursor: [3190, 1014], outputs: [FHD, SIDE] }, [0, 0, 400, 300], [2800, 724, 400, 300]));
check("second output: top-left corner", () =>
  at({ cursor: [1925, 2], outputs: [FHD, SIDE] }, [0, 0, 400, 300], [1920, 0, 400, 300]));
check("right edge belongs to the next output", () =>
  at({ cursor: [1920, 1000], outputs: [FHD, SIDE] }, [0, 0, 400, 300], [1920, 724, 400, 300]));
check("bottom edge is outside: no screen, no clamp", () =>
  at({ cursor: [100, 1080], outputs: [FHD] }, [0, 0, 400, 300], [76, 1068, 400, 300]));
check("first matching output wins (mirrored outputs)", () =>
  at({ cursor: [1900, 700], outputs: [FHD, [0, 0, 2560, 1440]] }, [0, 0, 400, 300], [1520, 688, 400, 300]));
check("window larger than the output goes to its left and top edges", () =>
  at({ cursor: [100, 100], outputs: [FHD] }, [0, 0, 2500, 1500], [0, 0, 2500, 1500]));
check("window wider only: left edge, vertical offset kept", () =>
  at({ cursor: [100, 100], outputs: [FHD] }, [0, 0, 2500, 300], [0, 88, 2500, 300]));
check("no outputs: offset unclamped", () => at({ cursor: [1910, 1070], outputs: [] }, [0, 0, 400, 300], [1886, 1058, 400, 300]));
check("KWin 5: clientList and screens", () =>
  at({ cursor: [3190, 1014], outputs: [FHD, SIDE], kind: "5" }, [0, 0, 400, 300], [2800, 724, 400, 300]));
check("KWin 5.27: clientList without any output list", () =>
  at({ cursor: [1910, 1070], outputs: [FHD], kind: "5-bare" }, [0, 0, 400, 300], [1886, 1058, 400, 300]));
check("exception while reading outputs: unclamped, no exception", () =>
  at({ cursor: [1910, 1070], outputs: [FHD], throwOnOutputs: true }, [0, 0, 400, 300], [1886, 1058, 400, 300]));

check("every wendlow window moves, others stay", () => {
  const a = makeWindow("wendlow", rect(0, 0, 400, 300));
  const other = makeWindow("konsole", rect(5, 6, 700, 500));
  const b = makeWindow("wendlow", rect(10, 10, 600, 200));
  place({ cursor: [1910, 1070], outputs: [FHD], windows: [a, other, b] });
  assert.deepStrictEqual(a.geometry(), rect(1520, 780, 400, 300));
  assert.deepStrictEqual(b.geometry(), rect(1320, 880, 600, 200));
  assert.deepStrictEqual(other.geometry(), rect(5, 6, 700, 500));
  assert.strictEqual(other.assigned, 0);
});

check("KWin 5 byte-array resourceClass is matched by its text", () => {
  // KWin 5 hands resourceClass over as an ArrayBuffer whose toString() is the text.
  const bytes = { toString: () => "wendlow" };
  const w = makeWindow(bytes, rect(0, 0, 400, 300));
  const near = makeWindow({ toString: () => "wendlow2" }, rect(1, 1, 1, 1));
  place({ cursor: [500, 400], outputs: [FHD], windows: [w, near], kind: "5" });
  assert.deepStrictEqual(w.geometry(), rect(476, 388, 400, 300));
  assert.strictEqual(near.assigned, 0);
});

check("no windows: nothing happens", () => place({ cursor: [0, 0], outputs: [FHD], windows: [] }));

if (failures) {
  console.log(failures + " case(s) failed");
  process.exit(1);
}
console.log("all cases passed");
