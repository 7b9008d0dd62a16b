// pdfmake's standard-font containers carry no type declarations of their own.
declare module "pdfmake/build/standard-fonts/Times" {
  const container: unknown;
  export default container;
}
