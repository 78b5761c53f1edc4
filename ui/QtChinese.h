#pragma once

// Loads Qt's own Simplified Chinese texts (message box buttons read 是/否/确定) into the
// running application, from the copy the program carries. False if it cannot be loaded.
bool installQtChinese();
