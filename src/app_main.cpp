// The tray application's executable; `ostrel` hands it every start that is not "--agent".

#include "desktop/assets.hpp"
#include "shell/entry.hpp"

int main(int argc, char** argv) { return ostrel::shell::program_main(argc, argv, ostrel::desktop::embedded_assets()); }
