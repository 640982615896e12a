// A tool server that writes a line to standard error and exits before answering anything.
process.stderr.write("exit_at_once: giving up\n");
process.exit(3);
