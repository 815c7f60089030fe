// parlox's GNOME Shell extension: everything but the Shell version's entry.
//
// - org.parlox.Keyboard at /org/parlox/Keyboard, on the Shell's own bus name:
//   parloxd asks it for the input sources (Snapshot) and switches between
//   them (Select) while it types a text that needs several layouts.
// - The recording pill and the agents' panel, drawn from the signals of
//   org.parlox.Overlay, which parloxd serves on GNOME (the Shell has no layer
//   shell for it to draw them itself). Nothing is drawn while parloxd is not
//   on the bus.
//
// Both entries (extension.js for GNOME 45 and later, extension/__init__.js
// for 43 and 44) hand in what differs between the Shell versions: the layout
// manager and the input source manager. Nothing here blocks the Shell: bus
// calls are asynchronous, drawing happens only while something is on
// screen, and each kind of failure is logged once.
import Cairo from 'cairo';
import Clutter from 'gi://Clutter';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Pango from 'gi://Pango';
import PangoCairo from 'gi://PangoCairo';
import St from 'gi://St';

const OVERLAY_NAME = 'org.parlox.Overlay';
const OVERLAY_PATH = '/org/parlox/Overlay';
const KEYBOARD_PATH = '/org/parlox/Keyboard';
const PING_TIMEOUT_MS = 2000;
const PING_ATTEMPTS = 10;
// An agents' list is a few hundred bytes; far more is not parloxd's.
const MAX_AGENTS_PAYLOAD = 256 * 1024;
// Text past this is never on a card: cut before Pango measures it.
const MAX_CARD_TEXT = 256;

const KEYBOARD_INTERFACE = `<node>
  <interface name="org.parlox.Keyboard">
    <method name="Snapshot">
      <arg type="ay" direction="out" name="configuration"/>
    </method>
    <method name="Select">
      <arg type="s" direction="in" name="id"/>
      <arg type="ay" direction="out" name="configuration"/>
    </method>
  </interface>
</node>`;

const reported = new Set();

// Logs the first failure of each kind; the rest would only repeat it.
function reportOnce(kind, error) {
    if (reported.has(kind))
        return;
    reported.add(kind);
    console.warn(`parlox: ${kind}: ${error}`);
}

// ---------------------------------------------------------------------------
// Keyboard object

// mutter's keymap model on Wayland, the only session parloxd switches on.
const XKB_MODEL = 'pc105+inet';

// The XKB input sources as parloxd builds its keymaps from them: the layouts,
// variants and options the Shell applies for each and its group among them.
// Input-method sources are left out: their engine, not the keymap, decides
// what a key types.
export function keyboardConfiguration(inputSourceManager) {
    const manager = inputSourceManager.keyboardManager;
    const options = Array.isArray(manager?._xkbOptions) ? manager._xkbOptions.join(',') : '';
    const all = inputSourceManager.inputSources ?? {};
    const sources = [];
    for (const index of Object.keys(all).sort((a, b) => a - b)) {
        const source = all[index];
        if (source.type !== 'xkb')
            continue;
        // The Shell puts up to three sources in one keymap, each its own
        // group; without that record each source is a keymap of its own.
        const info = manager?._layoutInfos?.[source.xkbId];
        let layouts, variants, group;
        if (info && Array.isArray(info.group) && typeof manager._buildGroupStrings === 'function') {
            [layouts, variants] = manager._buildGroupStrings(info.group);
            group = info.groupIndex;
        } else {
            const [layout, variant = ''] = String(source.xkbId).split('+');
            [layouts, variants, group] = [layout, variant, 0];
        }
        sources.push({id: source.id, layouts, variants, model: XKB_MODEL, options, group});
    }
    const current = inputSourceManager.currentSource;
    return {sources, current: current ? current.id : ''};
}

// One (ay) reply holding UTF-8 JSON, without a final NUL (gdbus would print
// a NUL-terminated array as a byte string).
function jsonReply(value) {
    const bytes = new TextEncoder().encode(JSON.stringify(value));
    return GLib.Variant.new_tuple([
        GLib.Variant.new_from_bytes(new GLib.VariantType('ay'), new GLib.Bytes(bytes), true),
    ]);
}

class KeyboardObject {
    constructor(inputSourceManager) {
        this._inputSourceManager = inputSourceManager;
        this._object = null;
    }

    export() {
        this._object = Gio.DBusExportedObject.wrapJSObject(KEYBOARD_INTERFACE, this);
        this._object.export(Gio.DBus.session, KEYBOARD_PATH);
    }

    unexport() {
        this._object?.unexport();
        this._object = null;
    }

    Snapshot() {
        return jsonReply(keyboardConfiguration(this._inputSourceManager()));
    }

    // The configuration after the switch; for an id that names no XKB
    // source, the configuration as it was (its `current` tells the caller).
    Select(id) {
        const manager = this._inputSourceManager();
        const source = Object.values(manager.inputSources ?? {}).find(s => s.type === 'xkb' && s.id === id);
        // Not interactive: a switch for typing leaves the user's most
        // recently used order alone.
        if (source && manager.currentSource !== source)
            source.activate(false);
        return jsonReply(keyboardConfiguration(manager));
    }
}

// ---------------------------------------------------------------------------
// Recording pill

const STATES = {idle: 0, recording: 1, transcribing: 2, synthesizing: 3, speaking: 4};
// A state name parloxd may add later is drawn like speaking.
const OTHER_STATE = 5;

function rgba(hex, alpha) {
    return [
        parseInt(hex.slice(1, 3), 16) / 255,
        parseInt(hex.slice(3, 5), 16) / 255,
        parseInt(hex.slice(5, 7), 16) / 255,
        alpha / 255,
    ];
}

const PALETTES = {
    ember: {
        background: rgba('#0E0E10', 235), ring: rgba('#F97316', 64), recording: rgba('#F97316', 255),
        transcribing: rgba('#F0EDF5', 255), speaking: rgba('#34D399', 255), glow: rgba('#F97316', 60),
    },
    carbon: {
        background: rgba('#0E0E10', 235), ring: rgba('#3A3A40', 80), recording: rgba('#F0EDF5', 255),
        transcribing: rgba('#9CA3AF', 255), speaking: rgba('#2DD4BF', 255), glow: rgba('#F0EDF5', 40),
    },
    cyan: {
        background: rgba('#0A0F14', 235), ring: rgba('#22D3EE', 64), recording: rgba('#22D3EE', 255),
        transcribing: rgba('#38BDF8', 255), speaking: rgba('#4ADE80', 255), glow: rgba('#22D3EE', 50),
    },
};

// parloxd sends "ember" for a theme of its own colours ("custom"): the bus
// carries no colours.
export function paletteFor(theme) {
    return Object.hasOwn(PALETTES, theme) ? PALETTES[theme] : PALETTES.ember;
}

const POSITIONS = ['bottom-left', 'bottom-center', 'bottom-right', 'top-left', 'top-center', 'top-right'];
const CORNERS = ['bottom-right', 'bottom-left', 'top-right', 'top-left'];

// Where a w × h box goes in an area, `margin` in from its edges: the
// daemon's own placement rule.
export function placeInArea(area, w, h, position, margin) {
    const left = position.endsWith('left');
    const right = position.endsWith('right');
    const top = position.startsWith('top');
    const maxX = Math.max(area.x + area.width - w, area.x);
    const maxY = Math.max(area.y + area.height - h, area.y);
    let x = area.x + Math.trunc((area.width - w) / 2);
    if (left)
        x = area.x + margin;
    else if (right)
        x = maxX - margin;
    const y = top ? area.y + margin : maxY - margin;
    return [Math.min(Math.max(x, area.x), maxX), Math.min(Math.max(y, area.y), maxY)];
}

const OPEN_MS = 220;
const CLOSE_MS = 140;
const FOUR_ELEVENTHS = 0.36363637;
const EIGHT_ELEVENTHS = 0.72727275;
// The sweep moves one step every three frames of a 60 Hz screen, whatever
// the Shell's frame rate.
const SWEEP_FRAME_MS = 1000 / 60;

// The pill's animation: states open and close it, the level drives the bars
// through a spring, as in parloxd's own overlay.
export class PillModel {
    constructor(now) {
        this.latest = 0;
        this.shown = 0;
        this.visible = false;
        this.animStart = now;
        this.lastTick = now;
        this.shownLevel = 0;
        this.targetLevel = 0;
        this.velocity = 0;
    }

    // True when this opened the pill.
    setState(state, now) {
        const previous = this.latest;
        this.latest = state;
        if (state !== 0) {
            this.shown = state;
            if (previous === 0) {
                this.visible = true;
                this.animStart = now;
                return true;
            }
        } else if (previous !== 0) {
            this.visible = false;
            this.animStart = now;
        }
        return false;
    }

    setLevel(level) {
        this.targetLevel = Number.isFinite(level) ? Math.min(Math.max(level, 0), 1) : 0;
    }

    tick(now) {
        const dt = Math.min((now - this.lastTick) / 1000, 0.1);
        this.lastTick = now;
        if (dt > 0) {
            this.velocity += (360 * (this.targetLevel - this.shownLevel) - 32 * this.velocity) * dt;
            this.shownLevel = Math.min(Math.max(this.shownLevel + this.velocity * dt, 0), 1);
        }
        if (!this.visible && now - this.animStart >= CLOSE_MS)
            this.shown = 0;
    }

    // Nothing left to draw: closed and its close animation over.
    get closed() {
        return !this.visible && this.shown === 0;
    }
}

function pillPath(cr, x, y, w, h) {
    if (!(w > 0) || !(h > 0))
        return false;
    cr.newSubPath();
    if (w >= h) {
        const r = h / 2;
        cr.arc(x + w - r, y + r, r, -Math.PI / 2, Math.PI / 2);
        cr.arc(x + r, y + r, r, Math.PI / 2, 3 * Math.PI / 2);
    } else {
        const r = w / 2;
        cr.arc(x + r, y + h - r, r, 0, Math.PI);
        cr.arc(x + r, y + r, r, Math.PI, 2 * Math.PI);
    }
    cr.closePath();
    return true;
}

function fillPill(cr, x, y, w, h, colour, alpha) {
    const a = Math.min(Math.max(alpha, 0), 1);
    if (a <= 0 || !pillPath(cr, x, y, w, h))
        return;
    cr.setSourceRGBA(colour[0], colour[1], colour[2], a);
    cr.fill();
}

// One frame of the pill in a W × H box (layout units).
export function drawPill(cr, model, palette, W, H, anchorTop, now) {
    if (model.shown === 0)
        return;
    const opening = model.visible;
    const t = Math.min((now - model.animStart) / (opening ? OPEN_MS : CLOSE_MS), 1);
    let P, c0, c1, g;
    if (opening) {
        const u = t - 1;
        const e = Math.max(0, 1 + 1.4 * u * u * u + 0.4 * u * u);
        P = 4 + (H - 4) * Math.min(e, 1.4);
        c0 = (1 - Math.min(1, t / 0.64)) ** 2;
        c1 = (1 - Math.min(Math.max((t - FOUR_ELEVENTHS) / FOUR_ELEVENTHS, 0), 1)) ** 2;
        g = t >= EIGHT_ELEVENTHS ? model.shownLevel : 0;
    } else {
        P = H - (H - 4) * t * t * t;
        c0 = t * t * t;
        c1 = Math.min(Math.max(t / 0.7, 0), 1) ** 2;
        g = 0;
    }
    const A = Math.min(1 - c0, 1);
    const C = 1 - c1;
    if (A <= 0)
        return;
    const ph = Math.min(Math.max(P, 4), H);
    const y = anchorTop ? 0 : H - ph;
    fillPill(cr, 0, y, W, ph, palette.ring, palette.ring[3] * A);
    if (W >= 3 && ph > 2)
        fillPill(cr, 1, y + 1, W - 2, ph - 2, palette.background, palette.background[3] * A);
    if (C <= 0)
        return;

    const cy = H / 2;
    const M = Math.max(P - 12, 8) - 6;
    const x0 = (W - 33) / 2;
    const sweeping = model.shown === STATES.transcribing || model.shown === STATES.synthesizing;
    const frame = Math.floor((now - model.animStart) / SWEEP_FRAME_MS);
    for (let i = 0; i < 7; i++) {
        const x = x0 + 5 * i;
        const envelope = (0.25 * Math.cos(Math.PI * (i - 3)) + 0.75) * Math.exp(-(((i - 3) / 3) ** 2));
        if (sweeping) {
            const k = Math.floor(frame / 3) % 12;
            const p = k < 7 ? k : 12 - k;
            const h = Math.max(Math.exp(-((i - p) ** 2) / 4), 0.15);
            const B = Math.max(6, 6 + 0.85 * M * envelope * h);
            fillPill(cr, x, cy - B / 2, 3, B, palette.transcribing, palette.transcribing[3] * C * (0.3 + 0.7 * h));
            continue;
        }
        const colour = model.shown === STATES.recording ? palette.recording : palette.speaking;
        const k = Math.min(Math.max(envelope * g, 0), 1);
        const B = Math.max(6, 6 + M * k);
        if (k > 0.02) {
            const G = Math.max(B + 2, 8);
            fillPill(cr, x - 1, cy - G / 2, 5, G, palette.glow, Math.min(1, 0.9 * k + 0.1) * palette.glow[3] * C);
        }
        fillPill(cr, x, cy - B / 2, 3, B, colour, colour[3] * Math.min(C, 1));
    }
}

// ---------------------------------------------------------------------------
// Agents' panel

const AGENT_STATES = {
    'listening': {label: 'listening', colour: '#4FC3F7'},
    'transcribing': {label: 'transcribing', colour: '#8EA6FF'},
    'working': {label: 'working', colour: '#F2B34B'},
    'speaking': {label: 'speaking', colour: '#4DD9A7'},
    'needs-you': {label: 'needs you', colour: '#FF8A3D'},
    'done': {label: 'done', colour: '#4DD9A7'},
    'error': {label: 'error', colour: '#F26B6B'},
};
const PANEL_W = 300;
const PANEL_H = 236;
const APPEAR_S = 0.18;
const FADE_S = 0.6;
// parloxd keeps a finished turn's row this long before it fades it out.
const FINISHED_SHOWN_S = 2.5;
const NAME_COLOUR = '#E8EAED';
const DIM_COLOUR = '#9AA0A6';
const BORDER_COLOUR = '#262B35';
const SEPARATOR = ' \u00B7 ';

function isFinished(state) {
    return state === 'done' || state === 'error';
}

function cutText(value) {
    if (typeof value !== 'string')
        return null;
    return value.length > MAX_CARD_TEXT ? value.slice(0, MAX_CARD_TEXT) : value;
}

// The list of an AgentsChanged payload; none when it is not one.
export function parseAgents(text) {
    if (typeof text !== 'string' || text.length > MAX_AGENTS_PAYLOAD)
        return null;
    let payload;
    try {
        payload = JSON.parse(text);
    } catch (e) {
        return null;
    }
    if (!payload || !Array.isArray(payload.agents))
        return null;
    const agents = [];
    for (const item of payload.agents) {
        if (!item || typeof item.name !== 'string' || !Object.hasOwn(AGENT_STATES, item.state))
            continue;
        const elapsed = Number.isFinite(item.elapsed_s) && item.elapsed_s > 0 ? Math.floor(item.elapsed_s) : 0;
        agents.push({name: cutText(item.name), activity: cutText(item.activity), elapsed, state: item.state});
    }
    return {
        agents,
        corner: CORNERS.includes(payload.corner) ? payload.corner : 'bottom-right',
        style: payload.style === 'face' ? 'face' : 'orb',
    };
}

// 7:05 below an hour, 1:02:09 from one hour on.
export function formatElapsed(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    const two = n => String(n).padStart(2, '0');
    if (s < 3600)
        return `${Math.floor(s / 60)}:${two(s % 60)}`;
    return `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

// The rows as parloxd's own panel animates them: slide-in, state and detail
// cross-fades, and a finished row's fade-out (the payload has no fade time:
// it follows parloxd's 2.5 s from the finish).
export class AgentsModel {
    constructor() {
        this.agents = [];
        this.corner = 'bottom-right';
        this.style = 'orb';
        this.receivedAt = 0;
        this.rows = [];
        this.shownLevel = 0;
        this.lastFrame = null;
        this.idle = true;
    }

    update(list, now) {
        this.agents = list.agents;
        this.corner = list.corner;
        this.style = list.style;
        this.receivedAt = now;
    }

    clear() {
        this.agents = [];
        this.rows = [];
        this.idle = true;
    }

    // The visible items and the overflow count: four agents show four
    // rows, five or more the first three and "+N more".
    visible() {
        if (this.agents.length < 5)
            return [this.agents, 0];
        return [this.agents.slice(0, 3), this.agents.length - 3];
    }

    sync(visible, now) {
        this.rows = this.rows.filter(row => visible.some(item => item.name === row.name));
        for (const item of visible) {
            const row = this.rows.find(r => r.name === item.name);
            if (!row) {
                this.rows.push({
                    name: item.name, detail: item.activity, previousDetail: undefined,
                    appearedAt: now, stateChangedAt: now, detailChangedAt: now,
                    state: item.state, previousState: null,
                    finishedAt: isFinished(item.state) ? now : null,
                });
                continue;
            }
            if (item.state !== row.state) {
                row.previousState = row.state;
                row.state = item.state;
                row.stateChangedAt = now;
                row.finishedAt = isFinished(item.state) ? now : null;
            }
            if (item.activity !== row.detail) {
                row.previousDetail = row.detail;
                row.detail = item.activity;
                row.detailChangedAt = now;
            }
        }
    }

    smoothLevel(target, now) {
        const last = this.lastFrame;
        if (last !== null && now - last <= 250 && !this.idle)
            this.shownLevel += (target - this.shownLevel) * (1 - Math.exp(-(now - last) / 80));
        else
            this.shownLevel = target;
        this.lastFrame = now;
    }
}

function setColour(cr, hex, alpha) {
    const [r, g, b] = rgba(hex, 255);
    cr.setSourceRGBA(r, g, b, Math.min(Math.max(alpha, 0), 1));
}

function pulse(period, t) {
    return 0.5 - 0.5 * Math.cos(2 * Math.PI * t / period);
}

function roundedRect(cr, x, y, w, h, r) {
    if (!(w > 0) || !(h > 0))
        return false;
    const radius = Math.min(Math.max(r, 0), Math.min(w, h) / 2);
    cr.newSubPath();
    cr.arc(x + w - radius, y + radius, radius, -Math.PI / 2, 0);
    cr.arc(x + w - radius, y + h - radius, radius, 0, Math.PI / 2);
    cr.arc(x + radius, y + h - radius, radius, Math.PI / 2, Math.PI);
    cr.arc(x + radius, y + radius, radius, Math.PI, 3 * Math.PI / 2);
    cr.closePath();
    return true;
}

// Drawing in one icon's 44 × 44 box, translated to its corner.
class IconPen {
    constructor(cr, colour, alpha) {
        this.cr = cr;
        this.colour = colour;
        this.alpha = alpha;
    }

    stroke(width, a, dash = null) {
        const cr = this.cr;
        setColour(cr, this.colour, a);
        cr.setLineWidth(width);
        cr.setLineCap(Cairo.LineCap.ROUND);
        cr.setLineJoin(Cairo.LineJoin.ROUND);
        cr.setDash(dash ? dash.slice(0, 2) : [], dash ? dash[2] : 0);
        cr.stroke();
        cr.setDash([], 0);
    }

    ring(r, width, a, dash = null) {
        if (a <= 0)
            return;
        this.cr.newPath();
        this.cr.arc(22, 22, Math.max(r, 0.01), 0, 2 * Math.PI);
        this.stroke(width, a, dash);
    }

    disc(cx, cy, r, a) {
        if (a <= 0)
            return;
        this.cr.newPath();
        this.cr.arc(cx, cy, Math.max(r, 0.01), 0, 2 * Math.PI);
        setColour(this.cr, this.colour, a);
        this.cr.fill();
    }

    arc(cx, cy, r, start, sweep, width, a) {
        if (a <= 0)
            return;
        this.cr.newPath();
        if (sweep >= 0)
            this.cr.arc(cx, cy, Math.max(r, 0.01), start, start + sweep);
        else
            this.cr.arcNegative(cx, cy, Math.max(r, 0.01), start, start + sweep);
        this.stroke(width, a);
    }

    line(x0, y0, x1, y1, width, a) {
        if (a <= 0)
            return;
        this.cr.newPath();
        this.cr.moveTo(x0, y0);
        this.cr.lineTo(x1, y1);
        this.stroke(width, a);
    }

    bar(x, y, w, h, r) {
        if (this.alpha <= 0)
            return;
        this.cr.newPath();
        if (!roundedRect(this.cr, x, y, w, h, r))
            return;
        setColour(this.cr, this.colour, this.alpha);
        this.cr.fill();
    }

    glyph(text, size, colour, cx, cy, a) {
        if (a <= 0)
            return;
        const layout = PangoCairo.create_layout(this.cr);
        const font = Pango.FontDescription.from_string('Sans Bold');
        font.set_absolute_size(size * Pango.SCALE);
        layout.set_font_description(font);
        layout.set_text(text, -1);
        const [ink] = layout.get_pixel_extents();
        this.cr.moveTo(cx - ink.x - ink.width / 2, cy - ink.y - ink.height / 2);
        setColour(this.cr, colour, a);
        PangoCairo.show_layout(this.cr, layout);
    }
}

function drawOrb(cr, state, A, t, L) {
    const pen = new IconPen(cr, AGENT_STATES[state].colour, A);
    switch (state) {
    case 'listening': {
        const b = 0.06 + 0.14 * L;
        const p1 = pulse(1.6, t);
        pen.ring(20 * (0.92 + b * p1), 1.8, A * (0.5 + 0.5 * p1));
        const p2 = pulse(1.6, t - 0.35);
        pen.ring(15 * (0.92 + b * p2), 1.8, 0.6 * A * (0.5 + 0.5 * p2));
        pen.disc(22, 22, 6 + 1.5 * L, A);
        break;
    }
    case 'transcribing': {
        const circumference = 125.66371;
        const turn = t / 1.2 - Math.floor(t / 1.2);
        let offset = (-turn * circumference) % circumference;
        if (offset < 0)
            offset += circumference;
        pen.ring(20, 2.4, A, [4.9367890, 4.0391908, offset]);
        pen.disc(22, 22, 5.5, 0.9 * A);
        break;
    }
    case 'working':
        pen.arc(22, 22, 20, 2 * Math.PI * t / 2.4 - 3 * Math.PI / 4, 0.85 * Math.PI, 2.4, A);
        pen.arc(22, 22, 14.5, -2 * Math.PI * t / 3.4 + Math.PI / 4, 0.85 * Math.PI, 2.4, 0.7 * A);
        pen.disc(22, 22, 5, A);
        break;
    case 'speaking': {
        const a = 0.45 + 0.3 * L;
        const g = 0.55 + 0.45 * L;
        for (let k = 0; k < 3; k++) {
            const x = (t - 0.6 * k) / 1.8;
            const ph = x - Math.floor(x);
            pen.ring(19.5 * (0.55 + a * ph), 1.8, 0.95 * A * (1 - ph) * g);
        }
        pen.disc(22, 22, 6.5 + 1.5 * L, A);
        break;
    }
    case 'needs-you':
        pen.ring(20, 2.2, A * (1 - 0.7 * pulse(1, t)));
        pen.glyph('!', 22, AGENT_STATES[state].colour, 22, 22, A);
        break;
    case 'done': {
        pen.ring(20, 2.2, A);
        const length = 15.839191;
        const e = 1 - (1 - Math.min(Math.max(t / 0.3, 0), 1)) ** 3;
        if (e * length > 0.1) {
            cr.newPath();
            cr.moveTo(16.4, 22.4);
            cr.lineTo(20, 26);
            cr.lineTo(27.6, 18.4);
            pen.stroke(2.4, A, e >= 1 ? null : [e * length, 2 * length, 0]);
        }
        break;
    }
    case 'error':
        pen.ring(20, 2.2, A);
        pen.line(16.5, 16.5, 27.5, 27.5, 2.4, A);
        pen.line(27.5, 16.5, 16.5, 27.5, 2.4, A);
        break;
    }
}

function drawFace(cr, state, A, t, L) {
    const colour = AGENT_STATES[state].colour;
    const bob = state === 'needs-you' ? -1.3 * pulse(1.6, t) : 0;
    cr.save();
    cr.translate(0, bob);
    const pen = new IconPen(cr, colour, A);
    if (state === 'listening') {
        const k = pulse(1.6, t);
        const g = 0.92 + k * (0.1 + 0.08 * L);
        const o = 22 + (0.6 - 22) * g;
        cr.newPath();
        if (roundedRect(cr, o, o, 42.8 * g, 42.8 * g, 14 * g))
            pen.stroke(1.2, A * (0.35 + 0.55 * k));
    }
    cr.newPath();
    roundedRect(cr, 3, 3, 38, 38, 12);
    setColour(cr, '#1E222B', A);
    cr.fillPreserve();
    pen.stroke(1.6, A);
    const eyes = (lx, rx, y, r) => {
        pen.disc(lx, y, r, A);
        pen.disc(rx, y, r, A);
    };
    const faceLine = (x0, y0, x1, y1) => pen.line(x0, y0, x1, y1, 1.4, A);
    switch (state) {
    case 'listening':
        eyes(15.17, 28.83, 18.90, 3.10);
        cr.newPath();
        cr.arc(22.31, 29.76, Math.max(0.01, 2.1 + 0.8 * L), 0, 2 * Math.PI);
        pen.stroke(1.4, A);
        break;
    case 'transcribing': {
        const w = (18 * pulse(2.2, t) - 9) * 9 / 29;
        eyes(15.48 + w, 28.52 + w, 19.21, 2.17);
        pen.bar(16.41, 29.94, 11.17, 1.5, 0.75);
        break;
    }
    case 'working':
        eyes(16.72, 31.00, 16.10, 2.17);
        pen.bar(18.28, 29.94, 7.45, 1.5, 0.75);
        for (let i = 0; i < 3; i++) {
            const k = pulse(1.2, t - 0.2 * i);
            pen.disc(24.8 + 4 * i, 9.4 - 1.6 * k, 1.4, A * (0.25 + 0.75 * k));
        }
        break;
    case 'speaking':
        eyes(15.17, 28.83, 18.28, 2.48);
        for (let i = 0; i < 4; i++) {
            const k = pulse(0.5, t - 0.12 * i);
            const h = 5 * L * (0.45 + 0.55 * k) + 1.9;
            pen.bar(16.3 + 3.2 * i, 30.07 - h / 2, 1.8, h, 0.9);
        }
        break;
    case 'needs-you':
        faceLine(11.55, 13.36, 18.17, 11.71);
        eyes(15.17, 28.83, 18.90, 2.48);
        faceLine(17.68, 31.14, 26.32, 30.24);
        pen.disc(38, 6, 6, A);
        pen.glyph('?', 10, '#0E1014', 38, 6, A);
        break;
    case 'done':
        pen.arc(16.10, 20.14, 3.6, Math.PI, Math.PI, 1.4, A);
        pen.arc(27.90, 20.14, 3.6, Math.PI, Math.PI, 1.4, A);
        pen.arc(22.31, 27.59, 5.8, 0, Math.PI, 1.4, A);
        break;
    case 'error':
        faceLine(12.77, 16.50, 17.57, 21.30);
        faceLine(17.57, 16.50, 12.77, 21.30);
        faceLine(26.43, 16.50, 31.23, 21.30);
        faceLine(31.23, 16.50, 26.43, 21.30);
        pen.arc(22, 33.79, 4.5, 1.2 * Math.PI, 0.6 * Math.PI, 1.4, A);
        break;
    }
    cr.restore();
}

function drawIcon(cr, style, state, x, y, A, t, L) {
    if (!(A > 0) || !Object.hasOwn(AGENT_STATES, state))
        return;
    cr.save();
    cr.translate(x, y);
    if (style === 'face')
        drawFace(cr, state, A, t, L);
    else
        drawOrb(cr, state, A, t, L);
    cr.restore();
}

function drawCard(cr, x, y, w, h, r, border, alpha) {
    if (!(alpha > 0))
        return;
    cr.newPath();
    roundedRect(cr, x, y, w, h, r);
    setColour(cr, '#171A21', 0.94 * alpha);
    cr.fill();
    cr.newPath();
    roundedRect(cr, x, y, w, h, r);
    roundedRect(cr, x + 1, y + 1, w - 2, h - 2, r - 1);
    cr.setFillRule(Cairo.FillRule.EVEN_ODD);
    setColour(cr, border, alpha);
    cr.fill();
    cr.setFillRule(Cairo.FillRule.WINDING);
}

// Card text through Pango: one line, measured and cut with an ellipsis.
class CardText {
    constructor(cr) {
        this.cr = cr;
        this.layouts = {};
        for (const [key, weight, size] of [['first', 'Semi-Bold', 13], ['second', '', 12]]) {
            const layout = PangoCairo.create_layout(cr);
            const font = Pango.FontDescription.from_string(`Sans ${weight}`.trim());
            font.set_absolute_size(size * Pango.SCALE);
            layout.set_font_description(font);
            layout.set_single_paragraph_mode(true);
            this.layouts[key] = layout;
        }
    }

    _layout(face, text, limit = -1, tabular = false) {
        const layout = this.layouts[face];
        layout.set_width(limit >= 0 ? Math.floor(limit * Pango.SCALE) : -1);
        layout.set_ellipsize(limit >= 0 ? Pango.EllipsizeMode.END : Pango.EllipsizeMode.NONE);
        if (tabular)
            layout.set_markup(`<span font_features="tnum=1">${GLib.markup_escape_text(text, -1)}</span>`, -1);
        else
            layout.set_text(text, -1);
        return layout;
    }

    width(face, text, tabular = false) {
        return this._layout(face, text, -1, tabular).get_pixel_extents()[1].width;
    }

    // Draws at x from the text origin with its baseline at `baseline`;
    // returns its width.
    draw(face, text, x, baseline, colour, alpha, limit = -1, tabular = false) {
        const layout = this._layout(face, text, limit, tabular);
        const width = layout.get_pixel_extents()[1].width;
        if (alpha > 0 && text.length > 0) {
            this.cr.moveTo(x, baseline - layout.get_baseline() / Pango.SCALE);
            setColour(this.cr, colour, alpha);
            PangoCairo.show_layout(this.cr, layout);
        }
        return width;
    }
}

function clamp01(v) {
    return Math.min(Math.max(v, 0), 1);
}

// One frame of the panel (layout units); false when nothing was visible.
export function drawAgents(cr, model, now, level) {
    const [visible, overflow] = model.visible();
    model.sync(visible, now);
    model.smoothLevel(clamp01(level), now);
    const L = model.shownLevel;
    const left = model.corner.endsWith('left');
    const top = model.corner.startsWith('top');
    const text = new CardText(cr);
    const sinceUpdate = Math.max(0, (now - model.receivedAt) / 1000);
    let drawn = false;

    visible.forEach((item, i) => {
        const row = model.rows.find(r => r.name === item.name);
        if (!row)
            return;
        let f = 1;
        if (row.finishedAt !== null)
            f = clamp01(1 - ((now - row.finishedAt) / 1000 - FINISHED_SHOWN_S) / FADE_S);
        if (f <= 0)
            return;
        drawn = true;
        const ease = 1 - (1 - Math.min(1, (now - row.appearedAt) / 1000 / APPEAR_S)) ** 3;
        const rowAlpha = f * ease;
        if (rowAlpha <= 0)
            return;
        const dx = (1 - ease) * 10 * (left ? -1 : 1);
        const y = top ? 12 + 56 * i : 180 - 56 * i;
        const iconX = (left ? 16 : 240) + dx;
        const cardX = (left ? 72 : 16) + dx;

        const s = Math.min(1, (now - row.stateChangedAt) / 1000 / APPEAR_S);
        const old = s < 1 && row.previousState !== null ? row.previousState : null;
        const wn = old !== null ? clamp01((s - 0.4) / 0.6) : 1;
        const wo = old !== null ? clamp01(1 - s / 0.6) : 0;
        const t = (now - row.stateChangedAt) / 1000;
        if (old !== null)
            drawIcon(cr, model.style, old, iconX, y, rowAlpha * wo, t + 10, L);
        drawIcon(cr, model.style, row.state, iconX, y, rowAlpha * wn, t, L);

        drawCard(cr, cardX, y, 212, 44, 10, row.state === 'needs-you' ? AGENT_STATES['needs-you'].colour : BORDER_COLOUR,
            rowAlpha);
        const originX = cardX + 12;
        const label = AGENT_STATES[row.state].label;
        let labelW = text.width('first', label);
        if (old !== null)
            labelW = Math.max(labelW, text.width('first', AGENT_STATES[old].label));
        const sepW = text.width('first', SEPARATOR);
        const n = text.draw('first', row.name, originX, y + 19, NAME_COLOUR, rowAlpha, Math.max(0, 188 - sepW - labelW));
        const d = text.draw('first', SEPARATOR, originX + n, y + 19, DIM_COLOUR, rowAlpha);
        if (old !== null)
            text.draw('first', AGENT_STATES[old].label, originX + n + d, y + 19, AGENT_STATES[old].colour, rowAlpha * wo);
        text.draw('first', label, originX + n + d, y + 19, AGENT_STATES[row.state].colour, rowAlpha * wn);

        const timer = formatElapsed(item.elapsed + sinceUpdate);
        let timerAlpha = isFinished(row.state) ? 0 : 1;
        if (old !== null)
            timerAlpha = Math.min(1, wn * (isFinished(row.state) ? 0 : 1) + wo * (isFinished(old) ? 0 : 1));
        let detailLimit = 188;
        if (timerAlpha > 0) {
            const timerW = text.width('second', timer, true);
            text.draw('second', timer, originX + 188 - timerW, y + 34, DIM_COLOUR, rowAlpha * timerAlpha, -1, true);
            detailLimit = Math.max(0, 188 - timerW - 8);
        }
        let detailAlpha = 1;
        const c = (now - row.detailChangedAt) / 1000 / APPEAR_S;
        if (row.previousDetail !== undefined && c < 1) {
            detailAlpha = clamp01((c - 0.4) / 0.6);
            if (row.previousDetail)
                text.draw('second', row.previousDetail, originX, y + 34, DIM_COLOUR, rowAlpha * clamp01(1 - c / 0.6), detailLimit);
        }
        if (row.detail)
            text.draw('second', row.detail, originX, y + 34, DIM_COLOUR, rowAlpha * detailAlpha, detailLimit);
    });

    if (overflow > 0) {
        drawn = true;
        const label = `+${overflow} more`;
        const w = Math.ceil(text.width('second', label) + 20);
        const x = left ? 72 : 228 - w;
        const y = top ? 12 + 56 * visible.length : 180 - 56 * visible.length + 20;
        drawCard(cr, x, y, w, 24, 12, BORDER_COLOUR, 1);
        text.draw('second', label, x + 10, y + 16.5, DIM_COLOUR, 1);
    }
    model.idle = !drawn;
    return drawn;
}

// ---------------------------------------------------------------------------
// Shell actors

// A click-through area on the Shell's top layer, drawn with Cairo in layout
// units and redrawn with the Shell's frames (at most every `frameMs`) while
// it exists. When the Shell destroys the actor itself (with its stage, as it
// ends), the surface lets go of everything at once and calls `gone`; it is
// never touched again.
class Surface {
    constructor(layoutManager, name, width, height, paint, gone, frameMs = 0) {
        this._layoutManager = layoutManager;
        this._paint = paint;
        this._gone = gone;
        this._lastFrame = 0;
        this.scale = St.ThemeContext.get_for_stage(global.stage).scale_factor;
        this.actor = new St.DrawingArea({
            name,
            style_class: 'parlox-overlay',
            reactive: false,
            can_focus: false,
            track_hover: false,
            width: width * this.scale,
            height: height * this.scale,
        });
        this._repaintId = this.actor.connect('repaint', area => this._repaint(area));
        this._destroyId = this.actor.connect('destroy', () => this._lost());
        layoutManager.addTopChrome(this.actor, {affectsInputRegion: false, trackFullscreen: false});
        this._timeline = new Clutter.Timeline({actor: this.actor, duration: 1000, repeat_count: -1});
        this._frameId = this._timeline.connect('new-frame', () => {
            const now = GLib.get_monotonic_time() / 1000;
            if (now - this._lastFrame < frameMs)
                return;
            this._lastFrame = now;
            this.actor?.queue_repaint();
        });
        this._timeline.start();
    }

    // The timeline first: it must not ask a dying actor for frames.
    _release() {
        const actor = this.actor;
        this.actor = null;
        this._timeline.disconnect(this._frameId);
        this._timeline.stop();
        this._timeline = null;
        actor.disconnect(this._repaintId);
        actor.disconnect(this._destroyId);
        return actor;
    }

    // Destroyed by the Shell: the layout manager forgets its own chrome.
    _lost() {
        if (!this.actor)
            return;
        this._release();
        this._gone?.();
    }

    _repaint(area) {
        const cr = area.get_context();
        try {
            cr.save();
            cr.setOperator(Cairo.Operator.CLEAR);
            cr.paint();
            cr.restore();
            cr.scale(this.scale, this.scale);
            this._paint(cr);
        } catch (e) {
            reportOnce('drawing failed', e);
        } finally {
            cr.$dispose();
        }
    }

    moveTo(x, y) {
        this.actor?.set_position(Math.round(x), Math.round(y));
    }

    destroy() {
        if (!this.actor)
            return;
        const actor = this._release();
        this._layoutManager.removeChrome(actor);
        actor.destroy();
    }
}

// The panel's animations are slow: parloxd's own draws it at most this often.
const AGENTS_FRAME_MS = 33;
const PILL_W = 100;
const PILL_H = 40;
const MARGIN = 16;

function workArea(layoutManager) {
    const monitor = layoutManager.currentMonitor ?? layoutManager.primaryMonitor;
    if (!monitor)
        return null;
    return layoutManager.getWorkAreaForMonitor(monitor.index);
}

// The overlays while parloxd is on the bus: what its signals said, drawn.
class Overlays {
    constructor(layoutManager) {
        this._layoutManager = layoutManager;
        this._theme = 'ember';
        this._position = 'bottom-center';
        this._level = 0;
        this._pill = new PillModel(GLib.get_monotonic_time() / 1000);
        this._pillSurface = null;
        this._agents = new AgentsModel();
        this._agentsSurface = null;
        // Idle sources waiting to run, removed with everything else.
        this._sources = new Set();
    }

    static now() {
        return GLib.get_monotonic_time() / 1000;
    }

    setTheme(theme) {
        this._theme = theme;
    }

    setPosition(position) {
        this._position = POSITIONS.includes(position) ? position : 'bottom-center';
    }

    setLevel(level) {
        this._level = Number.isFinite(level) ? clamp01(level) : 0;
        this._pill.setLevel(this._level);
    }

    setState(name) {
        const state = Object.hasOwn(STATES, name) ? STATES[name] : OTHER_STATE;
        const now = Overlays.now();
        const opened = this._pill.setState(state, now);
        if (state === 0)
            return;
        const made = !this._pillSurface;
        if (made) {
            const surface = new Surface(this._layoutManager, 'parlox-pill', PILL_W, PILL_H,
                cr => this._paintPill(cr), () => {
                    if (this._pillSurface === surface)
                        this._pillSurface = null;
                });
            this._pillSurface = surface;
        }
        // Each new activity shows on the monitor in use now.
        if (opened || made)
            this._placePill();
    }

    setAgents(list) {
        this._agents.update(list, Overlays.now());
        if (list.agents.length === 0)
            return;
        // Keeps a surface that its last idle frame was about to drop.
        this._agents.idle = false;
        if (!this._agentsSurface) {
            const surface = new Surface(this._layoutManager, 'parlox-agents', PANEL_W, PANEL_H,
                cr => this._paintAgents(cr), () => {
                    if (this._agentsSurface === surface)
                        this._agentsSurface = null;
                }, AGENTS_FRAME_MS);
            this._agentsSurface = surface;
            this._placeAgents();
        }
    }

    _placePill() {
        this._place(this._pillSurface, PILL_W, PILL_H, this._position);
    }

    // A corner's name is also the position of that corner.
    _placeAgents() {
        this._place(this._agentsSurface, PANEL_W, PANEL_H, this._agents.corner);
    }

    _place(surface, width, height, position) {
        const area = workArea(this._layoutManager);
        if (!area || !surface)
            return;
        const s = surface.scale;
        surface.moveTo(...placeInArea(area, width * s, height * s, position, MARGIN * s));
    }

    _paintPill(cr) {
        const now = Overlays.now();
        this._pill.tick(now);
        drawPill(cr, this._pill, paletteFor(this._theme), PILL_W, PILL_H, this._position.startsWith('top'), now);
        if (this._pill.closed)
            this._later(() => this._dropPill());
    }

    _paintAgents(cr) {
        const drawn = drawAgents(cr, this._agents, Overlays.now(), this._level);
        if (!drawn)
            this._later(() => this._dropAgents());
    }

    // Actors are not destroyed from inside their own paint.
    _later(fn) {
        const id = GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
            this._sources.delete(id);
            fn();
            return GLib.SOURCE_REMOVE;
        });
        this._sources.add(id);
    }

    _dropPill() {
        if (this._pillSurface && this._pill.closed) {
            this._pillSurface.destroy();
            this._pillSurface = null;
        }
    }

    _dropAgents() {
        if (this._agentsSurface && this._agents.idle) {
            this._agentsSurface.destroy();
            this._agentsSurface = null;
        }
    }

    // parloxd left the bus, or the extension ends: everything goes at once.
    reset() {
        for (const id of this._sources)
            GLib.source_remove(id);
        this._sources.clear();
        this._pill = new PillModel(Overlays.now());
        this._agents.clear();
        this._pillSurface?.destroy();
        this._pillSurface = null;
        this._agentsSurface?.destroy();
        this._agentsSurface = null;
    }
}

// Follows org.parlox.Overlay: its owner (checked with Ping) and its signals.
class OverlayClient {
    constructor(layoutManager) {
        this._overlays = new Overlays(layoutManager);
        this._owner = null;
        this._present = false;
        // The last state and agents' list, kept until Ping said it is parloxd.
        this._state = 'idle';
        this._agentsList = null;
        this._watch = 0;
        this._subscription = 0;
        this._cancellable = null;
        this._retry = 0;
    }

    enable() {
        const bus = Gio.DBus.session;
        this._subscription = bus.signal_subscribe(OVERLAY_NAME, OVERLAY_NAME, null, OVERLAY_PATH, null,
            Gio.DBusSignalFlags.NONE, (_c, sender, _p, _i, signal, params) => this._onSignal(sender, signal, params));
        this._watch = bus.watch_name(OVERLAY_NAME, Gio.BusNameWatcherFlags.NONE,
            (_c, _name, owner) => this._onAppeared(owner), () => this._onVanished());
    }

    disable() {
        const bus = Gio.DBus.session;
        if (this._watch)
            bus.unwatch_name(this._watch);
        if (this._subscription)
            bus.signal_unsubscribe(this._subscription);
        this._watch = this._subscription = 0;
        this._stopAsking();
        this._cancellable = null;
        this._overlays.reset();
    }

    // The Ping in flight and the wait before the next one.
    _stopAsking() {
        this._cancellable?.cancel();
        if (this._retry)
            GLib.source_remove(this._retry);
        this._retry = 0;
    }

    _onAppeared(owner) {
        this._owner = owner;
        this._present = false;
        this._stopAsking();
        this._cancellable = new Gio.Cancellable();
        this._ping(owner, this._cancellable, 1);
    }

    // A busy parloxd (or Shell) may miss the time limit: asked again a few
    // times before its signals are given up on; an owner that answers
    // otherwise is not parloxd.
    _ping(owner, cancellable, attempt) {
        Gio.DBus.session.call(owner, OVERLAY_PATH, OVERLAY_NAME, 'Ping', null, new GLib.VariantType('(s)'),
            Gio.DBusCallFlags.NO_AUTO_START, PING_TIMEOUT_MS, cancellable, (bus, result) => {
                let answer;
                try {
                    [answer] = bus.call_finish(result).deepUnpack();
                } catch (e) {
                    if (cancellable.is_cancelled())
                        return;
                    const late = e.matches?.(Gio.IOErrorEnum, Gio.IOErrorEnum.TIMED_OUT) ||
                        e.matches?.(Gio.DBusError, Gio.DBusError.NO_REPLY) ||
                        e.matches?.(Gio.DBusError, Gio.DBusError.TIMEOUT);
                    if (late && attempt < PING_ATTEMPTS) {
                        this._retry = GLib.timeout_add(GLib.PRIORITY_DEFAULT, 500, () => {
                            this._retry = 0;
                            if (!cancellable.is_cancelled() && this._owner === owner)
                                this._ping(owner, cancellable, attempt + 1);
                            return GLib.SOURCE_REMOVE;
                        });
                        return;
                    }
                    reportOnce('parloxd did not answer Ping', e.message ?? e);
                    return;
                }
                if (cancellable.is_cancelled() || this._owner !== owner)
                    return;
                this._present = answer === 'ok';
                if (!this._present) {
                    reportOnce('the owner of org.parlox.Overlay is not parloxd', `Ping answered ${answer}`);
                    return;
                }
                this._overlays.setState(this._state);
                if (this._agentsList)
                    this._overlays.setAgents(this._agentsList);
            });
    }

    _onVanished() {
        this._owner = null;
        this._present = false;
        this._state = 'idle';
        this._agentsList = null;
        this._stopAsking();
        this._cancellable = null;
        this._overlays.reset();
    }

    _onSignal(sender, signal, params) {
        // Only the name's owner speaks for parloxd.
        if (sender !== this._owner)
            return;
        try {
            this._apply(signal, params);
        } catch (e) {
            reportOnce(`handling ${signal} failed`, e);
        }
    }

    _apply(signal, params) {
        const type = params.get_type_string();
        const [value] = params.deepUnpack();
        if (signal === 'LevelChanged' && type === '(d)') {
            this._overlays.setLevel(value);
            return;
        }
        if (type !== '(s)')
            return;
        // Theme and position always come before a state; they are kept
        // even before Ping answered, so the first state has them.
        if (signal === 'ThemeChanged')
            this._overlays.setTheme(value);
        else if (signal === 'PositionChanged')
            this._overlays.setPosition(value);
        else if (signal === 'StateChanged') {
            this._state = value;
            if (this._present)
                this._overlays.setState(value);
        } else if (signal === 'AgentsChanged') {
            const list = parseAgents(value);
            if (!list) {
                reportOnce('AgentsChanged carried no agents list', value.slice(0, 80));
                return;
            }
            this._agentsList = list;
            if (this._present)
                this._overlays.setAgents(list);
        }
    }
}

export class ParloxExtension {
    // shell.layoutManager: Main.layoutManager; shell.inputSourceManager():
    // the Shell's input source manager; shell.context: the compositor's
    // context (global.context), whose prepare-shutdown comes first when the
    // Shell ends.
    constructor(shell) {
        this._shell = shell;
        this._keyboard = null;
        this._overlay = null;
        this._shutdownId = 0;
    }

    enable() {
        // An ending Shell never calls disable(): it tears its stage down
        // with whatever is still on it, and a surface of ours there takes
        // the whole Shell down with it. So all of ours goes first.
        this._shutdownId = this._shell.context?.connect('prepare-shutdown', () => this.disable()) ?? 0;
        try {
            this._keyboard = new KeyboardObject(this._shell.inputSourceManager);
            this._keyboard.export();
        } catch (e) {
            this._keyboard = null;
            reportOnce('cannot serve org.parlox.Keyboard', e);
        }
        this._overlay = new OverlayClient(this._shell.layoutManager);
        this._overlay.enable();
    }

    disable() {
        if (this._shutdownId)
            this._shell.context.disconnect(this._shutdownId);
        this._shutdownId = 0;
        this._keyboard?.unexport();
        this._keyboard = null;
        this._overlay?.disable();
        this._overlay = null;
    }
}
