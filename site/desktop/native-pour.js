// The bridge to the native copper pour, built over the desktop shell's script
// interface. In an ordinary browser there is no such interface and the bridge
// is null: the page then has no native engine to call.

/**
 * @param {unknown} shell the shell's script interface, when present
 * @returns {{limits: () => Promise<object>, fill: (input: object) => Promise<object>} | null}
 */
export function createPourBridge(shell) {
  if (shell === null || typeof shell !== "object" || typeof shell.invoke !== "function") return null;
  return Object.freeze({
    limits: () => shell.invoke("pour_fill", { req: { op: "limits" } }),
    fill: (input) => shell.invoke("pour_fill", { req: { op: "fill", input } }),
  });
}

export const pourBridge = createPourBridge(globalThis.__shell);
