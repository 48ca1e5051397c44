/* Nothing of it is needed by updater.rc beyond the progress class name, which is a string there. */
