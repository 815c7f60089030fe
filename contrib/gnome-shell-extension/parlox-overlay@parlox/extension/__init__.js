/* exported init */
// The entry of GNOME Shell 43 and 44, which load `extension` through the old
// importer; it takes this folder's __init__.js over extension.js beside it,
// which is the ES module entry of 45 and later. The logic is the ES module
// parlox.js, loaded with import() (so enabling completes a moment later).
const Main = imports.ui.main;
const Keyboard = imports.ui.status.keyboard;

class LegacyEntry {
    constructor(extension) {
        this._extension = extension;
        this._module = null;
        this._parlox = null;
        this._wanted = false;
    }

    enable() {
        this._wanted = true;
        this._module ??= import(this._extension.dir.get_child('parlox.js').get_uri());
        this._module.then(module => {
            if (!this._wanted || this._parlox)
                return;
            this._parlox = new module.ParloxExtension({
                layoutManager: Main.layoutManager,
                inputSourceManager: () => Keyboard.getInputSourceManager(),
                context: global.context,
            });
            this._parlox.enable();
        }).catch(e => logError(e, 'parlox: cannot load parlox.js'));
    }

    disable() {
        this._wanted = false;
        this._parlox?.disable();
        this._parlox = null;
    }
}

function init(extension) {
    return new LegacyEntry(extension);
}
