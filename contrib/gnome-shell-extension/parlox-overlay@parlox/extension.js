// The entry of GNOME Shell 45 and later, which load extensions as ES
// modules. GNOME 43 and 44 take extension/__init__.js instead: their
// importer prefers a folder to a file of the same name.
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import * as Keyboard from 'resource:///org/gnome/shell/ui/status/keyboard.js';

import {ParloxExtension} from './parlox.js';

export default class ParloxOverlayExtension extends Extension {
    enable() {
        this._parlox = new ParloxExtension({
            layoutManager: Main.layoutManager,
            inputSourceManager: () => Keyboard.getInputSourceManager(),
            context: global.context,
        });
        this._parlox.enable();
    }

    disable() {
        this._parlox?.disable();
        this._parlox = null;
    }
}
