// PLACEHOLDER: the class registration arrives with its issue.
