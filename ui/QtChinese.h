#pragma once

// Loads Qt's own Simplified Chinese texts (message box buttons read 是/否/确定) into the
// running application. False when the translation is not installed.
bool installQtChinese();
