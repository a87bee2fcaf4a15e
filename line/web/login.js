"use strict";
// The server sends a failed login back to /login?failed=1.
document.addEventListener("DOMContentLoaded", () => {
  if (new URLSearchParams(location.search).get("failed") === "1") {
    document.getElementById("failed").hidden = false;
  }
});
