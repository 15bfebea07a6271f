// The once-per-run handoff of the user's and host's data to the guest over the floppy channel.
#ifndef TARVANE_WRAPPER_FLOPPY_CONTEXT_H
#define TARVANE_WRAPPER_FLOPPY_CONTEXT_H

struct TASK_INIT_DATA;
class VBOX_BASE;

// When the job enables the floppy, sends the guest either the whole init_data.xml of the slot
// directory or, with enable_mirel_dataformat, six VORNA_ name=value lines built from
// init_data. The text carries the account key: it goes to the guest only, never to the log.
void hand_floppy_context(const TASK_INIT_DATA& init_data, VBOX_BASE& vm);

#endif
