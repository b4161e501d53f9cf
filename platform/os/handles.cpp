// PLACEHOLDER: the services arrive with their issue.
