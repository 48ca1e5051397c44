/* Resource ids of the updater: the dialog template, its two controls, the icon group. */
#ifndef RAVELKIN_RESOURCE_H
#define RAVELKIN_RESOURCE_H

#define IDD_UPDATER 1  /* dialog template */
#define IDC_PROGRESS 1 /* progress bar, range 0 to 100 */
#define IDC_STATUS 2   /* status text */
#define IDI_UPDATER 1  /* icon group: 32x32 and 16x16, 8 bits per pixel */

#endif
