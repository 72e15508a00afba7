// The dialog templates a program carries without linking Qt: the packed resource block (Qt's
// binary resource format) that the build made, placed in the program's read-only data as
// BrenmoorHostDialogTemplates. The engine's windows find it in the program and register it.
#ifndef BRENMOOR_HOST_DIALOGS_FILE
#error "BRENMOOR_HOST_DIALOGS_FILE names the packed templates"
#endif

__asm__(".pushsection .rodata\n"
        ".global BrenmoorHostDialogTemplates\n"
        ".type BrenmoorHostDialogTemplates, @object\n"
        ".balign 16\n"
        "BrenmoorHostDialogTemplates:\n"
        ".incbin \"" BRENMOOR_HOST_DIALOGS_FILE "\"\n"
        ".size BrenmoorHostDialogTemplates, . - BrenmoorHostDialogTemplates\n"
        ".popsection\n");
