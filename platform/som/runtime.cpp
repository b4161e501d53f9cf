// PLACEHOLDER: the runtime arrives with its issue.
