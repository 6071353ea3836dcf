/* A host program built against the installed library. */
#include <stdio.h>
#include <virede.h>

int main(void) {
    char com[16];
    virede_handle h = virede_create();
    virede_GetCOM(h, com, sizeof com);
    printf("controller %u %s\n", (unsigned)GetControllerID(), com);
    virede_destroy(h);
    return 0;
}
