// The design page's entry module: a sample board with one copper zone, filled
// by the native pour engine through the desktop bridge, drawn on a canvas,
// with the reply's figures and a button that saves the last reply.
import { pourBridge } from "/desktop/native-pour.js";

const MM = 1_000_000; // nanometres per millimetre

const TEXT = Object.freeze({
  heading: "예제 보드 — 구리 채우기",
  fill: "채우기",
  save: "결과 저장",
  threads: "계산 스레드",
  cells: "격자 셀",
  area: "채운 면적",
  islands: "제거된 섬",
  absent: "네이티브 엔진이 없습니다. 데스크톱 프로그램에서 열어 주세요.",
  ready: "준비됨. '채우기'를 누르세요.",
  filling: "채우는 중…",
  filled: "채우기 완료",
  failed: "채우기 실패: ",
  limitsFailed: "엔진 정보를 읽지 못했습니다: ",
  saved: "결과를 저장했습니다.",
  nothing: "—",
  canvasLabel: "예제 보드와 채운 구리",
});

// Pads of the sample board: two ground pads (the zone's net) and three
// signal pads, in nanometres, y downwards from the board's top-left corner.
const GND_PADS = Object.freeze([
  { id: "J1.1", x: 8 * MM, y: 20 * MM, w: 2 * MM, h: 2 * MM },
  { id: "J2.2", x: 32 * MM, y: 20 * MM, w: 2 * MM, h: 2 * MM },
]);
const SIGNAL_PADS = Object.freeze([
  { x: 12 * MM, y: 8 * MM, w: 1.6 * MM, h: 1.6 * MM },
  { x: 28 * MM, y: 8 * MM, w: 1.6 * MM, h: 1.6 * MM },
  { x: 20 * MM, y: 24 * MM, w: 1.6 * MM, h: 1.6 * MM },
]);
const SIGNAL_TRACKS = Object.freeze([
  { ax: 12 * MM, ay: 8 * MM, bx: 28 * MM, by: 8 * MM, r: 0.15 * MM },
  { ax: 28 * MM, ay: 8 * MM, bx: 20 * MM, by: 24 * MM, r: 0.15 * MM },
]);

const rectShape = (p) => ({ t: "rect", cx: p.x, cy: p.y, hw: p.w / 2, hh: p.h / 2, c: 1, s: 0 });
const capShape = (t) => ({ t: "cap", ax: t.ax, ay: t.ay, bx: t.bx, by: t.by, r: t.r });

/** The one zone of the sample board with everything around it. */
export function sampleInput() {
  const clearance = 0.3 * MM;
  return {
    zone: {
      pts: [[2 * MM, 2 * MM], [38 * MM, 2 * MM], [38 * MM, 28 * MM], [2 * MM, 28 * MM]],
      minWidth: 0.2 * MM,
      thermal: true,
      spokes: 4,
      spokeW: 0.3 * MM,
    },
    board: { w: 40 * MM, h: 30 * MM, r: 1 * MM },
    clearance,
    edge: 0.5 * MM,
    step: 0.05 * MM,
    others: [
      ...SIGNAL_PADS.map((p) => ({ sh: rectShape(p), c: clearance })),
      ...SIGNAL_TRACKS.map((t) => ({ sh: capShape(t), c: clearance })),
    ],
    relief: GND_PADS.map(rectShape),
    same: GND_PADS.map((p) => ({ id: p.id, sh: rectShape(p) })),
    spokePads: GND_PADS.map((p) => ({ x: p.x, y: p.y, w: p.w, h: p.h })),
  };
}

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "text") node.textContent = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

function figure(id, label) {
  const value = el("dd", { id, text: TEXT.nothing });
  return { value, nodes: [el("dt", { text: label }), value] };
}

function setDisabled(button, disabled) {
  button.disabled = disabled;
  button.setAttribute("aria-disabled", String(disabled));
}

function formatArea(nm2) {
  const mm2 = nm2 / (MM * MM);
  return `${mm2.toLocaleString("ko-KR", { maximumFractionDigits: 2 })} mm²`;
}

function draw(canvas, input, reply) {
  const ctx = canvas.getContext("2d");
  const scale = canvas.width / input.board.w;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.setTransform(scale, 0, 0, scale, 0, 0);

  ctx.fillStyle = "#1f3d2b";
  ctx.beginPath();
  ctx.roundRect(0, 0, input.board.w, input.board.h, input.board.r);
  ctx.fill();

  if (reply) {
    ctx.fillStyle = "#c8874a";
    ctx.beginPath();
    for (const poly of reply.polys) {
      for (const ring of [poly.outer, ...poly.holes]) {
        ring.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
        ctx.closePath();
      }
    }
    ctx.fill("evenodd");
  }

  ctx.strokeStyle = "#f0d27a";
  ctx.lineWidth = 0.1 * MM;
  ctx.setLineDash([0.6 * MM, 0.4 * MM]);
  ctx.beginPath();
  input.zone.pts.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
  ctx.closePath();
  ctx.stroke();
  ctx.setLineDash([]);

  ctx.strokeStyle = "#e0a060";
  ctx.lineCap = "round";
  for (const t of SIGNAL_TRACKS) {
    ctx.lineWidth = 2 * t.r;
    ctx.beginPath();
    ctx.moveTo(t.ax, t.ay);
    ctx.lineTo(t.bx, t.by);
    ctx.stroke();
  }
  ctx.fillStyle = "#e8b07a";
  for (const p of [...GND_PADS, ...SIGNAL_PADS]) ctx.fillRect(p.x - p.w / 2, p.y - p.h / 2, p.w, p.h);
}

function saveJson(name, value) {
  const blob = new Blob([JSON.stringify(value)], { type: "application/json" });
  const url = URL.createObjectURL(blob);
  const link = el("a", { href: url, download: name });
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function mount(root, bridge) {
  const input = sampleInput();
  const canvas = el("canvas", { id: "pcb-canvas", width: "800", height: "600", role: "img",
                                "aria-label": TEXT.canvasLabel });
  const fillButton = el("button", { id: "pcb-fill", type: "button", text: TEXT.fill });
  const saveButton = el("button", { id: "pcb-save", type: "button", text: TEXT.save });
  const status = el("p", { id: "pcb-status", role: "status", "aria-live": "polite" });
  const threads = figure("pcb-threads", TEXT.threads);
  const cells = figure("pcb-cells", TEXT.cells);
  const area = figure("pcb-area", TEXT.area);
  const islands = figure("pcb-islands", TEXT.islands);

  root.append(
    el("h2", { text: TEXT.heading }),
    el("div", { class: "pcb-toolbar", role: "toolbar" }, [fillButton, saveButton]),
    el("div", { class: "pcb-work" }, [
      el("div", { class: "pcb-board" }, [canvas]),
      el("dl", { id: "pcb-figures", class: "pcb-figures" },
         [threads, cells, area, islands].flatMap((f) => f.nodes)),
    ]),
    status,
  );

  let lastReply = null;
  let busy = false;
  setDisabled(saveButton, true);
  draw(canvas, input, null);

  if (!bridge) {
    setDisabled(fillButton, true);
    status.textContent = TEXT.absent;
    root.dataset.engine = "absent";
    return;
  }
  root.dataset.engine = "native";
  status.textContent = TEXT.ready;

  bridge.limits().then(
    (limits) => {
      threads.value.textContent = String(limits.threads);
      threads.value.dataset.value = String(limits.threads);
    },
    (error) => {
      status.textContent = TEXT.limitsFailed + String(error);
    },
  );

  fillButton.addEventListener("click", async () => {
    if (busy) return;
    busy = true;
    setDisabled(fillButton, true);
    status.textContent = TEXT.filling;
    try {
      const reply = await bridge.fill(input);
      lastReply = reply;
      cells.value.textContent = reply.cells.toLocaleString("ko-KR");
      cells.value.dataset.value = String(reply.cells);
      area.value.textContent = formatArea(reply.area);
      area.value.dataset.value = String(reply.area);
      islands.value.textContent = String(reply.islands);
      islands.value.dataset.value = String(reply.islands);
      draw(canvas, input, reply);
      setDisabled(saveButton, false);
      status.textContent = TEXT.filled;
    } catch (error) {
      status.textContent = TEXT.failed + String(error);
    } finally {
      busy = false;
      setDisabled(fillButton, false);
    }
  });

  saveButton.addEventListener("click", () => {
    if (!lastReply) return;
    saveJson("pour-reply.json", lastReply);
    status.textContent = TEXT.saved;
  });
}

mount(document.getElementById("pcb-app"), pourBridge);
